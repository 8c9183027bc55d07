/*
 * Fills the about dialog: the branding of the working directory sets the logo and name, and the
 * labels show the player's version, the engine library's version read through m_quorvex, and the
 * build time of this file.
 */
#include "aboat.h"
#include "ui_aboat.h"

#include "branding.h"
#include "mainwindow.h"
#include "quorvexapi.h"

QString version_text(int number) {
    if (number <= 0)
        return QString();
    QString text;
    for (const QChar digit : QString::number(number)) {
        if (!text.isEmpty())
            text += '.';
        text += digit;
    }
    return text;
}

aboat::aboat(QWidget *parent) : QDialog(parent), ui(new Ui::aboat) {
    init_player_resources();
    ui->setupUi(this);
    setAttribute(Qt::WA_DeleteOnClose);
    show_branding(read_branding(), ui->symbol, ui->app_name_lbl);

    // Stays 0 when m_quorvex is null, so version_text gives empty text and the label shows no
    // number.
    int dll_version = 0;
    if (m_quorvex)
        m_quorvex->Quorvex_get_dll_ver(&dll_version);
    ui->dll_ver_lbl->setText(QString("Dll Version: %1 ").arg(version_text(dll_version)));
    ui->mp_ver_lbl->setText(QString("Version: %1 ").arg(version_text(version)));
    ui->built_on_lbl->setText(QString("Built on: %1 %2").arg(__DATE__, __TIME__));
}

aboat::~aboat() {
    delete ui;
}

void aboat::on_closeBtn_clicked() {
    close();
}
