#include "log_menu.h"
#include "ui_log_menu.h"

#include "mainwindow.h"
#include "quorvexapi.h"

#include <QListWidgetItem>

namespace {

// The engine's log channels; line i is bit i of the channel bits.
const char *const kChannels[] = {
    "decode_info",     "decode_error",    "parser_info",   "display_info", "rtp_inp_info",
    "rtp_pkt_missing", "rtp_worng_order", "fec_pkt_info",  "fec_fixL",     "fec_fixD",
    "fec_missing",     "fec_worng_order", "fec_worng_fec",
};

} // namespace

log_menu::log_menu(QWidget *parent) : QDialog(parent), ui(new Ui::log_menu) {
    ui->setupUi(this);
    setAttribute(Qt::WA_DeleteOnClose);
    int bit = 0;
    for (const char *channel : kChannels) {
        auto *line = new QListWidgetItem(channel, ui->log_list_w);
        line->setFlags(line->flags() | Qt::ItemIsUserCheckable);
        line->setCheckState((g_log_state >> bit) & 1u ? Qt::Checked : Qt::Unchecked);
        ++bit;
    }
}

log_menu::~log_menu() {
    delete ui;
}

void log_menu::setAll(bool on) {
    for (int i = 0; i < ui->log_list_w->count(); ++i)
        ui->log_list_w->item(i)->setCheckState(on ? Qt::Checked : Qt::Unchecked);
}

void log_menu::on_checkBox_toggled(bool checked) {
    setAll(checked);
}

// Bits without a line are cleared.
void log_menu::on_update_log_btn_clicked() {
    unsigned int mask = 0;
    for (int i = 0; i < ui->log_list_w->count(); ++i)
        if (ui->log_list_w->item(i)->checkState() == Qt::Checked)
            mask |= 1u << i;
    g_log_state = mask;
    if (m_quorvex && m_VidDisp)
        m_quorvex->Quorvex_set_log_bits(m_VidDisp, mask);
    accept();
    close(); // after accept() it only deletes the dialog, the result stays Accepted
}

void log_menu::on_cancle_log_btn_clicked() {
    close();
}
