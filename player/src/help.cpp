#include "help.h"
#include "ui_help.h"

#include "branding.h"

help::help(QWidget *parent) : QDialog(parent), ui(new Ui::help) {
    init_player_resources();
    ui->setupUi(this);
    setAttribute(Qt::WA_DeleteOnClose);
    show_branding(read_branding(), ui->symbol, ui->app_name_lbl);
}

help::~help() {
    delete ui;
}

void help::on_pushButton_clicked() {
    close();
}
