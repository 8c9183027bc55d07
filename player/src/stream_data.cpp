#include "stream_data.h"
#include "ui_stream_data.h"

#include "form_fields.h"
#include "jsncfg.h"

#include <QFileDialog>

stream_data::stream_data(QWidget *parent) : QDialog(parent), ui(new Ui::stream_data) {
    ui->setupUi(this);
    Q_ASSERT(m_mpCfg);
    const stream_data_save &data = *m_mpCfg->p_stream_data;

    ui->data_file_enable->setChecked(data.is_save_by_file != 0);
    ui->data_eth_enable->setChecked(data.is_send_by_eth != 0);
    ui->data_eth_ip->setText(data.ip);
    ui->data_eth_port->setText(QString::number(data.port));
    ui->data_file_name->setText(data.file_name);

    connect(ui->data_eth_ip, &QLineEdit::textEdited, this,
            [this] { mark_invalid(ui->data_eth_ip, false); });
}

stream_data::~stream_data() {
    delete ui;
}

QString stream_data::choose_file(const QString &caption, const QString &directory,
                                 const QString &filter) {
    return QFileDialog::getSaveFileName(this, caption, directory, filter);
}

// A cancelled chooser empties the field.
void stream_data::on_data_btowes_clicked() {
    ui->data_file_name->setText(choose_file("Open Image", "/home/data", "Binary File (*.bin)"));
}

// The address goes to the engine as a number, where text that is not an address would read as
// 255.255.255.255. With sending ticked such text keeps the dialog open with the field marked;
// unticked, the field cannot be edited, so the stored address stays and the rest is taken. An
// address is stored in plain decimal: the conversion would read a leading zero as octal.
void stream_data::on_save_data_param_clicked() {
    stream_data_save &data = *m_mpCfg->p_stream_data;
    const bool by_eth = ui->data_eth_enable->isChecked();
    Ipv4Address address;
    const bool valid = parse_ipv4(ui->data_eth_ip->text(), &address);
    if (by_eth && !valid) {
        mark_invalid(ui->data_eth_ip, true);
        return;
    }
    mark_invalid(ui->data_eth_ip, false);

    data.is_save_by_file = ui->data_file_enable->isChecked() ? 1 : 0;
    data.is_send_by_eth = by_eth ? 1 : 0;
    if (valid)
        data.ip = ipv4_text(address);
    data.port = decimal_field(ui->data_eth_port->text());
    data.file_name = ui->data_file_name->text();
    data.write();
    accept();
}

void stream_data::on_data_cancel_clicked() {
    reject();
}
