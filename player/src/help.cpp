/*
 * Builds the help dialog from its form and shows the branding logo and name. It then adds a label
 * listing the operator's keys right after label_4 in that label's box layout, or at the end of the
 * dialog's layout when label_4 is not in a box layout.
 */
#include "help.h"
#include "ui_help.h"

#include <QBoxLayout>
#include <QLabel>

#include "branding.h"
#include "operator_keys.h"

help::help(QWidget *parent) : QDialog(parent), ui(new Ui::help) {
    init_player_resources();
    ui->setupUi(this);
    setAttribute(Qt::WA_DeleteOnClose);
    show_branding(read_branding(), ui->symbol, ui->app_name_lbl);
    add_keys();
}

// The operator's keys under the guide, from the table the main window binds.
void help::add_keys() {
    auto *keys = new QLabel(operator_keys_text(), this);
    keys->setObjectName("keys_lbl");
    // Plain text, so characters such as < or & in key names show as written.
    keys->setTextFormat(Qt::PlainText);
    keys->setStyleSheet(ui->label_4->styleSheet());
    auto *box = qobject_cast<QBoxLayout *>(ui->label_4->parentWidget()->layout());
    int at = box ? box->indexOf(ui->label_4) : -1;
    if (at >= 0)
        box->insertWidget(at + 1, keys);
    else if (QLayout *l = layout())
        l->addWidget(keys);
}

help::~help() {
    delete ui;
}

void help::on_pushButton_clicked() {
    close();
}
