/*
 * Implements the modeless stabiliser dialog: its list holds "Off" plus one line per engine
 * algorithm, and the line's index is the stored stabilizer_state. The choice is kept in selected
 * and reaches the configuration and the engine only on OK. Each reject resets it from the
 * configuration.
 */
#include "stabilizer_setting.h"
#include "ui_stabilizer_setting.h"

#include "jsncfg.h"
#include "mainwindow.h"
#include "quorvexapi.h"

#include <QSignalBlocker>

#include <algorithm>

stabilizer_setting::stabilizer_setting(QWidget *parent)
    : QDialog(parent), ui(new Ui::stabilizer_setting) {
    ui->setupUi(this);
    Q_ASSERT(m_mpCfg);
    if (m_quorvex && m_VidDisp)
        alg_count = std::max(0, m_quorvex->Quorvex_get_stabilizer_alg_cnt(m_VidDisp));
    updateMenu();
}

stabilizer_setting::~stabilizer_setting() {
    delete ui;
}

void stabilizer_setting::updateMenu() {
    {
        // Filling the list moves the current line through every state on the way.
        const QSignalBlocker block(ui->algCnt);
        ui->algCnt->clear();
        ui->algCnt->addItem("Off");
        for (int i = 1; i <= alg_count; ++i)
            ui->algCnt->addItem(QString::number(i));
    }
    selected = std::clamp(m_mpCfg->p_videoCfg->stabilizer_state, 0, alg_count);
    ui->algCnt->setCurrentIndex(selected);
}

void stabilizer_setting::on_algCnt_currentIndexChanged(int index) {
    selected = index;
}

void stabilizer_setting::on_okBtn_clicked() {
    videoCfg &video = *m_mpCfg->p_videoCfg;
    video.stabilizer_state = selected;
    video.write();
    if (m_quorvex && m_VidDisp) {
        stabilizer_params_t params = {};
        params.state = selected;
        m_quorvex->Quorvex_set_stabilizer(m_VidDisp, params);
    }
    accept();
}

void stabilizer_setting::reject() {
    updateMenu();
    QDialog::reject();
}

void stabilizer_setting::on_cancleBtn_clicked() {
    close();
}
