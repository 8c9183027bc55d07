#include "playback_setting.h"
#include "ui_playback_setting.h"

#include "form_fields.h"
#include "jsncfg.h"

#include <QCheckBox>
#include <QFileDialog>

#include <algorithm>

namespace {

// An index the combo box has, else the fallback.
int combo_index(const QComboBox *combo, int index, int fallback) {
    return index >= 0 && index < combo->count() ? index : fallback;
}

} // namespace

playback_setting::playback_setting(QWidget *parent)
    : QDialog(parent), ui(new Ui::playback_setting) {
    ui->setupUi(this);
    Q_ASSERT(m_mpCfg);
    const playbackCfg &pb = *m_mpCfg->p_playbackCfg;

    // Sits in the free space of the streaming group, beside the address, where the form keeps
    // no layout.
    display_streaming = new QCheckBox("display streaming", ui->streaming);
    display_streaming->setObjectName("display_streaming");
    display_streaming->setGeometry(210, 32, 61, 20);
    display_streaming->setMinimumWidth(140);
    // Room for the whole text where the font is larger than the form was drawn with.
    display_streaming->resize(
        std::max(display_streaming->width(), display_streaming->sizeHint().width()),
        display_streaming->height());
    display_streaming->setChecked(true);

    ui->warning_file->hide();
    ui->speed->setCurrentIndex(combo_index(ui->speed, pb.speed, 1)); // Normal
    ui->dir->setCurrentIndex(combo_index(ui->dir, pb.direction, 0)); // Forword
    ui->streaming->setChecked(pb.is_stream != 0);
    ui->loop_playback->setChecked(pb.loop_playback != 0);
    ui->port->setText(QString::number(pb.port));
    ui->ip->setText(padded_ipv4(pb.ip));
    ui->file->clear();

    connect(ui->ip, &QLineEdit::textEdited, this, [this] { mark_invalid(ui->ip, false); });
}

playback_setting::~playback_setting() {
    delete ui;
}

QString playback_setting::choose_file(const QString &caption, const QString &directory,
                                      const QString &filter) {
    return QFileDialog::getOpenFileName(this, caption, directory, filter);
}

void playback_setting::on_browes_clicked() {
    const QString file = choose_file("Open File", m_mpCfg->p_recordCfg->directory_path,
                                     "TS Files (*.ts);;AI Files (*.ai);;All Files (*.*)");
    if (!file.isEmpty())
        ui->file->setText(file);
    ui->warning_file->setVisible(ui->file->text().isEmpty());
}

// The address is checked before anything is stored: a group left empty or above 255 keeps the
// dialog open with the field marked. The settings are saved even when no file is chosen yet;
// the file itself goes to the section only with Play accepted.
void playback_setting::on_play_clicked() {
    Ipv4Address address;
    if (!parse_ipv4(ui->ip->text(), &address)) {
        mark_invalid(ui->ip, true);
        return;
    }
    mark_invalid(ui->ip, false);

    playbackCfg &pb = *m_mpCfg->p_playbackCfg;
    pb.is_trick_mode = 1;
    pb.direction = ui->dir->currentIndex();
    pb.speed = ui->speed->currentIndex();
    pb.is_stream = ui->streaming->isChecked() ? 1 : 0;
    pb.port = decimal_field(ui->port->text());
    pb.ip = ipv4_text(address);
    pb.loop_playback = ui->loop_playback->isChecked() ? 1 : 0;
    pb.is_display_stream = display_streaming->isChecked() ? 1 : 0;
    pb.write();

    const QString file = ui->file->text();
    if (file.isEmpty()) {
        ui->warning_file->show();
        return;
    }
    pb.path = file;
    accept();
}

void playback_setting::on_cancel_clicked() {
    reject();
}
