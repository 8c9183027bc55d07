/*
 * Runs the operator's dialog for one AI encoder board: picking a discovered board, testing that it
 * answers, reading and writing its settings and class list, and starting streams, stills, debug
 * and the region editor. Each user action calls a request_* method of Ai_encoder_api, which runs
 * the board exchange off the GUI thread; the answer comes back as a signal handled by one of the
 * on* methods here. A 2 s timer refreshes the board list from Board_discovery, and once connected
 * a second 2 s timer polls the streaming state. Stills and debug first ask for the streaming state
 * and set a waiting flag, so onStreamingState finishes them only when the mux is running. The
 * video engine reached through m_quorvex and m_VidDisp is told the frame rate, the jitter flag and
 * the stills callback.
 */
#include "ai_encoder.h"

#include "areas_of_interest.h"
#include "custom_label.h"
#include "jsncfg.h"
#include "mainwindow.h"
#include "ui_ai_encoder.h"

#include <QCheckBox>
#include <QFileDialog>
#include <QPalette>
#include <QPushButton>
#include <QStandardPaths>

#include <algorithm>

namespace {

// Rounds to the nearest multiple of 10, halves going up: 14 gives 10, 15 gives 20, 100 stays 100.
int snap10(int v) {
    return (v + 5) / 10 * 10;
}

void setTextColor(QWidget *w, const char *color) {
    w->setStyleSheet(QString("color: %1").arg(color));
}

// Both the engine table and its display handle must be set before any Quorvex_* call is made.
bool engineReady() {
    return m_quorvex && m_VidDisp;
}

} // namespace

// The API object and discovery are built from the same net settings, so both use the same ports.
Ai_Encoder::Ai_Encoder(QWidget *parent, const board_net_t &net)
    : QDialog(parent), ui(new Ui::ai_encoder), ai_enc_api(new Ai_encoder_api(net)),
      m_discovery(new Board_discovery(net)) {
    ui->setupUi(this);
    stills_path = QStandardPaths::writableLocation(QStandardPaths::PicturesLocation);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, Qt::white);
    setPalette(pal);
    setAutoFillBackground(true);

    // Entries read "mux1" up to the mux count; the combo index, not the text, is what is sent to
    // the board.
    for (int i = 1; i <= AI_ENC_MUXES; i++)
        ui->mux_cb->addItem(QString("mux%1").arg(i));
    // Everything that talks to the board stays disabled until onBoardReachable confirms a
    // connection.
    ui->tabWidget->setEnabled(false);
    ui->mux_cb->setEnabled(false);
    ui->start_stream->setCheckable(true);
    ui->start_stream->setEnabled(false);
    ui->debug->setCheckable(true);
    ui->debug->setEnabled(false);
    ui->debug->hide();
    ui->edit_regions->setEnabled(false);
    ui->manual_group->hide();
    ui->success_save_stills_label->hide();
    ui->no_streaming_lable->hide();
    ui->pathToFile->setText(stills_path);

    Ai_encoder_api *api = ai_enc_api.get();
    connect(api, &Ai_encoder_api::board_reachable_ready, this, &Ai_Encoder::onBoardReachable);
    connect(api, &Ai_encoder_api::streaming_state_ready, this, &Ai_Encoder::onStreamingState);
    connect(api, &Ai_encoder_api::ai_encode_params_ready, this, &Ai_Encoder::onParamsRead);
    connect(api, &Ai_encoder_api::model_list_ready, this, &Ai_Encoder::onModelList);
    connect(api, &Ai_encoder_api::class_list_ready, this, &Ai_Encoder::onClassList);
    connect(api, &Ai_encoder_api::save_still_done, this, &Ai_Encoder::onSaveStillDone);
    connect(this, &Ai_Encoder::Event_updateIPList, this, &Ai_Encoder::updateIPList);
    // Queued, because set_save_stills_fidback is reached from the engine's callback, which may run
    // on another thread; the label is then changed on the GUI thread only.
    connect(this, &Ai_Encoder::Event_saveStillsFidback, this, &Ai_Encoder::save_stills_fidback,
            Qt::QueuedConnection);

    // A failed listen is only logged; the list timer still runs and the list simply stays empty.
    if (!m_discovery->start())
        qDebug("%s.%d board discovery could not listen on port %d", __func__, __LINE__,
               net.discovery_port);
    m_listTimer.setInterval(2000);
    connect(&m_listTimer, &QTimer::timeout, this, &Ai_Encoder::Event_updateIPList);
    m_listTimer.start();
    // The status timer is only set up here; onBoardReachable starts it after the first successful
    // connection.
    m_statusTimer.setInterval(2000);
    connect(&m_statusTimer, &QTimer::timeout, this, &Ai_Encoder::pollStatus);
}

Ai_Encoder::~Ai_Encoder() {
    // The engine must not call back into a dialog that is going.
    if (engineReady() && m_quorvex->Quorvex_set_ai_enc_stills_param) {
        ai_enc_stills_info_t none = {0, nullptr};
        m_quorvex->Quorvex_set_ai_enc_stills_param(m_VidDisp, nullptr, nullptr, none);
    }
    m_listTimer.stop();
    m_statusTimer.stop();
    // The region editor goes before the API object it calls, and the API goes before ui, so that
    // no late delivery or editor call finds freed widgets.
    delete m_areas; // it uses the board client
    m_areas = nullptr;
    m_discovery.reset();
    ai_enc_api.reset(); // ends a running exchange and joins the worker
    delete ui;
}

void Ai_Encoder::save_stills_fidback_callback(void *param, int success) {
    // param is the dialog pointer handed to the engine in onSaveStillDone; a null context is
    // ignored.
    if (param)
        static_cast<Ai_Encoder *>(param)->set_save_stills_fidback(success);
}

void Ai_Encoder::set_save_stills_fidback(int result) {
    emit Event_saveStillsFidback(result);
}

void Ai_Encoder::save_stills_fidback(int result) {
    // Only a result of 1 counts as success; onSaveStillDone passes 0 when the board refused the
    // save.
    ui->success_save_stills_label->setText(result == 1 ? QString::fromUtf8("\u2714\uFE0F")
                                                       : QString::fromUtf8("\u2716\uFE0F"));
    ui->success_save_stills_label->show();
}

// ---------------------------------------------------------------------------------------------
// Boards and connection

void Ai_Encoder::updateIPList() {
    std::vector<unsigned int> boards;
    // take_changes returns false when nothing was added or aged out since the last call, so the
    // combo is only rebuilt when the set of boards changes.
    if (!m_discovery->take_changes(&boards)) {
        // Logs "No board was found" once while the list stays empty, not on every 2 s tick.
        if (!m_list_logged_empty && ui->board_ip_list_cb->count() == 0) {
            qDebug("%s.%d No board was found", __func__, __LINE__);
            m_list_logged_empty = true;
        }
        return;
    }
    const QString chosen = ui->board_ip_list_cb->currentText();
    {
        // Signals are blocked during the rebuild so that clearing and refilling the combo does not
        // act like a user choice.
        const QSignalBlocker block(ui->board_ip_list_cb);
        ui->board_ip_list_cb->clear();
        for (unsigned int ip : boards)
            ui->board_ip_list_cb->addItem(board_ip_text(ip));
        // The earlier choice is kept by its text if that board is still heard; otherwise the combo
        // falls to its first entry.
        const int keep = ui->board_ip_list_cb->findText(chosen);
        if (keep >= 0)
            ui->board_ip_list_cb->setCurrentIndex(keep);
    }
    if (boards.empty())
        qDebug("%s.%d No board was found", __func__, __LINE__);
    // After an empty list, later unchanged ticks do not repeat the log.
    m_list_logged_empty = boards.empty();
}

void Ai_Encoder::on_board_ip_list_cb_activated(int index) {
    // Choosing from the list only fills the text field; the connection starts when save_ipButton
    // is pressed.
    if (index >= 0)
        ui->selected_ip->setText(ui->board_ip_list_cb->itemText(index));
}

void Ai_Encoder::on_save_ipButton_clicked() {
    curr_ip = ui->selected_ip->text().trimmed();
    unsigned int ip = 0;
    if (!parse_board_ip(curr_ip, &ip)) {
        // Zeroing this makes any reachability answer still on its way count as stale in
        // onBoardReachable.
        m_connecting_ip = 0;
        connectFailed();
        return;
    }
    m_connecting_ip = ip;
    ai_enc_api->request_board_reachable(ip);
}

void Ai_Encoder::onBoardReachable(unsigned int ip, bool reachable) {
    // Only the answer for the latest Connect is used, so a slow test of a replaced address cannot
    // enable the controls.
    if (ip != m_connecting_ip)
        return; // an earlier Connect, since replaced
    m_connecting_ip = 0;
    if (!reachable) {
        connectFailed();
        return;
    }
    setTextColor(ui->save_ipButton, "green");
    ui->tabWidget->setEnabled(true);
    ui->start_stream->setEnabled(true);
    ui->edit_regions->setEnabled(true);
    // The board address is set before load_config so that the settings read goes to this board.
    ai_enc_api->setBoard_ip(ip);
    m_connected = true;
    if (!m_VidDisp)
        emit Event_initVid(); // the main window opens the engine
    load_config();
    // The timer is started once; later reconnects keep it running and pollStatus checks
    // m_connected.
    if (!m_statusTimer.isActive()) {
        m_statusTimer.start();
        // An immediate poll sets the stream button's text without waiting for the first 2 s tick.
        pollStatus();
    }
}

void Ai_Encoder::connectFailed() {
    qDebug("%s.%d Connection Failed ", __func__, __LINE__);
    qDebug("%s.%d Unable to connect to the board at the specified IP address. ", __func__,
           __LINE__);
    setTextColor(ui->save_ipButton, "red");
    ui->tabWidget->setEnabled(false);
    ui->start_stream->setEnabled(false);
    // The status timer keeps running, but pollStatus sends nothing while this is false.
    m_connected = false;
}

void Ai_Encoder::pollStatus() {
    if (m_connected)
        ai_enc_api->request_streaming_state(cur_mux);
}

void Ai_Encoder::onStreamingState(int mux, int state) {
    Q_UNUSED(mux);
    // Only 1 means running; -1 for a failed read and positive values for a silent or refusing
    // board all count as stopped.
    const bool running = state == 1;
    ui->start_stream->setText(running ? "stop stream" : "start stream");
    setTextColor(ui->start_stream, running ? "green" : "black");

    // A pending stills request uses this answer: the save is sent only if the mux is streaming,
    // averaging 100 frames.
    if (m_stills_waiting) {
        m_stills_waiting = false;
        if (running)
            ai_enc_api->request_save_still(AVG_STILLS, stills_path, 100);
        else
            showNoStreaming();
    }
    // A pending debug toggle is sent only while streaming; otherwise the checkbox goes back to its
    // old state without emitting signals, since no command was sent.
    if (m_debug_waiting) {
        m_debug_waiting = false;
        if (running) {
            ui->no_streaming_lable->hide();
            setTextColor(ui->debug, m_debug_on ? "green" : "black");
            ai_enc_api->request_start_stop_debug(cur_mux, m_debug_on ? 1 : 0);
        } else {
            const QSignalBlocker block(ui->debug);
            ui->debug->setChecked(!m_debug_on); // nothing was sent
            showNoStreaming();
        }
    }
}

void Ai_Encoder::showNoStreaming() {
    ui->no_streaming_lable->show();
}

// ---------------------------------------------------------------------------------------------
// The board's settings

void Ai_Encoder::load_config() {
    // Also used by Cancel, so unsaved edits are replaced by the board's current values.
    ai_enc_api->request_ai_encode_params();
}

void Ai_Encoder::onParamsRead(bool read, const ai_enc_board_params &p) {
    if (!read) {
        qDebug("%s.%d the board's settings were not read", __func__, __LINE__);
        return;
    }
    // params_to_caller gives -1 for a mux number out of range; then the current mux choice and
    // cur_mux stay as they were.
    if (p.mux >= 0)
        ui->mux_cb->setCurrentIndex(p.mux);
    // The engine updates run before last_bg_fps, last_fg_fps and last_jitter_flag are refreshed at
    // the end, so they are compared with the values from the previous read.
    setFpsToQuorvex(p.bg_par.bg_frame_rate, p.fg_par.fg_frame_rate);
    setJitterFlag(p.gen_par.enable_gutter_buffer);

    ui->bg_quality_slider->setValue(p.bg_par.bg_quality);
    ui->bg_bitrate->setValue((int)p.bg_par.bg_bitrate);
    ui->bg_frame_rate->setValue(p.bg_par.bg_frame_rate);
    ui->send_bg_duration_second->setValue(p.bg_par.send_bg_duration_seconds);
    ui->Send_bg_each_minute->setValue(p.bg_par.send_bg_each_minute);
    // FORCE_ON and AUTO both select the start radio; the auto/manual radios below carry the AUTO
    // distinction.
    switch (p.bg_par.bg_mode) {
    case FORCE_OFF:
        ui->bg_stop_2->setChecked(true);
        break;
    case SMART_FORCE_OFF:
        ui->bg_smart_stop->setChecked(true);
        break;
    default:
        ui->bg_start_2->setChecked(true);
        break;
    }
    if (p.bg_par.bg_mode != AUTO)
        ui->bg_mode_manual->setChecked(true);
    else
        ui->bg_mode_auto->setChecked(true);
    ui->success_save_stills_label->hide();

    ui->fg_quality_slider->setValue(p.fg_par.fg_quality);
    ui->fg_frame_rate->setValue(p.fg_par.fg_frame_rate);
    ui->fg_bitrate->setValue((int)p.fg_par.fg_bitrate);

    // The name is kept for onModelList, which selects the matching model and then asks for its
    // classes.
    m_board_model_name = p.class_par.model_name;
    ai_enc_api->request_model_list();

    // A nonzero track_fps selects the foreground rate; save_settings maps the radios back to
    // AIEncodeCfg values.
    if (p.gen_par.track_fps)
        ui->show_fg_fps->setChecked(true);
    else
        ui->show_bg_fps->setChecked(true);
    ui->recordCB->setChecked(p.gen_par.record != 0);
    ui->gutter_buffer_enable_CB->setChecked(p.gen_par.enable_gutter_buffer != 0);
    ui->gutter_buff_bitrate_SB->setValue((int)p.gen_par.gutter_buffer_bitrate);
    ui->gutter_buff_delay_SB->setValue((int)p.gen_par.gutter_buffer_delay);
    if (p.mux >= 0)
        cur_mux = p.mux;
    ui->mux_cb->setEnabled(true);
    ui->debug->setEnabled(true);
    ui->pathToFile->setText(stills_path);
    last_bg_fps = p.bg_par.bg_frame_rate;
    last_fg_fps = p.fg_par.fg_frame_rate;
    last_jitter_flag = p.gen_par.enable_gutter_buffer;
}

void Ai_Encoder::onModelList(const ai_enc_model_list_t &models) {
    {
        const QSignalBlocker block(ui->model_name_cb);
        ui->model_name_cb->clear();
        // Each item shows the model name and stores the board's model index as its data.
        for (const auto &m : models)
            ui->model_name_cb->addItem(m.second, m.first);
    }
    // Matching is by name, since the settings read gives the board's model name; the first match
    // wins.
    for (int i = 0; i < ui->model_name_cb->count(); i++) {
        if (ui->model_name_cb->itemText(i) == m_board_model_name) {
            ui->model_name_cb->setCurrentIndex(i);
            cur_model_index = ui->model_name_cb->itemData(i).toUInt();
            ui->selected_model->setText(m_board_model_name);
            ai_enc_api->request_class_list(cur_model_index);
            return;
        }
    }
    // No match: the selection stays on the model chosen before.
    const int keep = ui->model_name_cb->findData(cur_model_index);
    if (keep >= 0)
        ui->model_name_cb->setCurrentIndex(keep);
}

void Ai_Encoder::on_save_model_clicked() {
    // Nothing happens when the list is empty.
    if (ui->model_name_cb->currentIndex() < 0)
        return;
    cur_model_index = ui->model_name_cb->currentData().toUInt();
    ui->selected_model->setText(ui->model_name_cb->currentText());
    ai_enc_api->request_class_list(cur_model_index);
}

// ---------------------------------------------------------------------------------------------
// Class list

void Ai_Encoder::onClassList(unsigned int model_index, const ai_enc_class_list_t &classes) {
    // Class lists for a model chosen earlier are dropped, so a slow answer cannot overwrite the
    // current model's classes.
    if (model_index != cur_model_index)
        return; // another model was chosen since
    m_classes = classes;
    // The region editor, if open, gets the same classes so its choices follow the model.
    if (m_areas)
        m_areas->setClassList(classes);
    addClassListWidgets(classes);
}

void Ai_Encoder::clearClassListWidgets() {
    // Cleared first so the graph slider cannot write into a label about to be deleted.
    activeLabel = nullptr;
    for (Custom_label *l : m_customLabels)
        delete l;
    m_customLabels.clear();
    delete m_selectAll;
    m_selectAll = nullptr;
    // Edits of the classes shown before belong to their model.
    changed_classes.clear();
    ui->graph_group->setTitle(QString());
}

void Ai_Encoder::addClassListWidgets(const ai_enc_class_list_t &classes) {
    clearClassListWidgets();
    QLayout *layout = ui->classes_list_layout;
    m_selectAll = new QCheckBox("Select All", ui->classes_container);
    layout->addWidget(m_selectAll);
    // Toggling "Select All" sets every label's checkbox, and each change goes through recordClass.
    connect(m_selectAll, &QCheckBox::toggled, this, [this](bool on) {
        for (Custom_label *l : m_customLabels)
            l->checkBox()->setChecked(on);
    });
    for (const class_dtat_t &c : classes) {
        auto *label = new Custom_label(c.class_index, c.class_name, c.is_checked != 0, c.qaulity,
                                       c.confidence, ui->classes_container);
        layout->addWidget(label);
        m_customLabels.append(label);
        // A click on a label's quality or confidence value makes graph_slider edit that value of
        // that class.
        connect(label, &Custom_label::qualityClicked, this,
                [this](Custom_label *l) { activateLabel(l, QUALITY); });
        connect(label, &Custom_label::confidenceClicked, this,
                [this](Custom_label *l) { activateLabel(l, CONFIDECE); });
        connect(label->checkBox(), &QCheckBox::toggled, this,
                [this, label] { recordClass(label); });
    }
}

void Ai_Encoder::activateLabel(Custom_label *label, int which) {
    activeLabel = label;
    clickLabel = which;
    // The slider takes the label's current value with its signals blocked, so selecting a class
    // records no change.
    const int v = which == QUALITY ? label->quality() : label->confidence();
    ui->graph_group->setTitle(label->className() +
                              (which == QUALITY ? " quality:" : " confidence:"));
    const QSignalBlocker block(ui->graph_slider);
    ui->graph_slider->setValue(v);
    // The text shows the slider's own value, which the slider may have limited to its range.
    ui->graph_value->setText(QString::number(ui->graph_slider->value()));
}

void Ai_Encoder::recordClass(Custom_label *label) {
    class_dtat_t c;
    c.class_index = (uint8_t)label->classIndex();
    c.is_checked = label->checkBox()->isChecked() ? 1 : 0;
    c.qaulity = (uint8_t)label->quality();
    c.confidence = (uint8_t)label->confidence();
    // The name is cut to leave room for the terminator in the board's fixed name field.
    c.class_name = label->className().left(AI_ENC_CLASS_NAME_SIZE - 1);
    for (class_dtat_t &old : changed_classes)
        if (old.class_index == c.class_index)
            old = c;
    changed_classes.append(c);
}

void Ai_Encoder::on_graph_slider_valueChanged(int value) {
    // A value off the grid, such as 47, is set back as 50; the re-entry with 50 then does the
    // update, so each move is recorded once.
    const int v = snap10(value);
    if (v != value) {
        ui->graph_slider->setValue(v); // comes back here with the snapped value
        return;
    }
    ui->graph_value->setText(QString::number(v));
    // With no class chosen the slider only moves its own value.
    if (!activeLabel)
        return;
    if (clickLabel == QUALITY)
        activeLabel->setQuality(v);
    else
        activeLabel->setConfidence(v);
    recordClass(activeLabel);
}

void Ai_Encoder::on_bg_quality_slider_valueChanged(int value) {
    // Same snapping as graph_slider; only the shown number follows.
    const int v = snap10(value);
    if (v != value) {
        ui->bg_quality_slider->setValue(v);
        return;
    }
    ui->bg_quality_value->setText(QString::number(v));
}

void Ai_Encoder::on_fg_quality_slider_valueChanged(int value) {
    const int v = snap10(value);
    if (v != value) {
        ui->fg_quality_slider->setValue(v);
        return;
    }
    ui->fg_quality_value->setText(QString::number(v));
}

void Ai_Encoder::on_bg_mode_auto_toggled(bool on) {
    // The auto and manual option groups are shown one at a time.
    ui->auto_group->setVisible(on);
    ui->manual_group->setVisible(!on);
}

// ---------------------------------------------------------------------------------------------
// Save and Cancel

void Ai_Encoder::on_save_clicked(QAbstractButton *button) {
    // Only Save and Cancel are handled; other buttons in the box do nothing.
    const auto role = ui->save->standardButton(button);
    if (role == QDialogButtonBox::Save) {
        save_settings();
    } else if (role == QDialogButtonBox::Cancel) {
        qDebug("%s.%d Cancel button clicked", __func__, __LINE__);
        load_config();
    }
}

void Ai_Encoder::save_settings() {
    ai_enc_bg_params bg;
    // The auto radio takes priority; otherwise the manual radios choose among FORCE_ON, FORCE_OFF
    // and SMART_FORCE_OFF, the last when neither start nor stop is checked.
    if (ui->bg_mode_auto->isChecked())
        bg.bg_mode = AUTO;
    else if (ui->bg_start_2->isChecked())
        bg.bg_mode = FORCE_ON;
    else if (ui->bg_stop_2->isChecked())
        bg.bg_mode = FORCE_OFF;
    else
        bg.bg_mode = SMART_FORCE_OFF;
    bg.send_bg_duration_seconds = (uint16_t)ui->send_bg_duration_second->value();
    bg.send_bg_each_minute = (uint8_t)ui->Send_bg_each_minute->value();
    bg.bg_quality = (uint8_t)ui->bg_quality_slider->value();
    bg.bg_frame_rate = (uint8_t)ui->bg_frame_rate->value();
    bg.bg_bitrate = (uint32_t)ui->bg_bitrate->value();

    ai_enc_general_params gen;
    gen.track_fps = ui->show_bg_fps->isChecked() ? AIEncodeCfg::BG_FPS : AIEncodeCfg::FG_FPS;
    // The fps choice is also written to the local config when one is loaded, besides being sent to
    // the board.
    if (m_mpCfg && m_mpCfg->p_AIEncodeCfg) {
        m_mpCfg->p_AIEncodeCfg->track_fps = gen.track_fps;
        m_mpCfg->p_AIEncodeCfg->write();
    }
    gen.record = ui->recordCB->isChecked() ? 1 : 0;
    gen.enable_gutter_buffer = ui->gutter_buffer_enable_CB->isChecked() ? 1 : 0;
    gen.gutter_buffer_bitrate = (uint32_t)ui->gutter_buff_bitrate_SB->value();
    gen.gutter_buffer_delay = (uint32_t)ui->gutter_buff_delay_SB->value();

    ai_enc_class_params cls;
    cls.model_name = ui->model_name_cb->currentText();
    cls.model_index = cur_model_index;

    ai_enc_fg_params fg;
    fg.fg_quality = (uint8_t)ui->fg_quality_slider->value();
    fg.fg_frame_rate = (uint8_t)ui->fg_frame_rate->value();
    fg.fg_bitrate = (uint32_t)ui->fg_bitrate->value();

    const int mux = ui->mux_cb->currentIndex();
    // The settings are queued before the class list; the single worker runs jobs in order, so the
    // board gets them in that order.
    ai_enc_api->request_set_ai_encode_params(mux, cls, bg, fg, gen);
    // Later stream, status and class commands use the mux just saved.
    cur_mux = mux;
    setFpsToQuorvex(bg.bg_frame_rate, fg.fg_frame_rate);
    setJitterFlag(gen.enable_gutter_buffer);
    ai_enc_api->request_set_class_list(changed_classes, cur_model_index, cur_mux);
    // The queued job holds its own copy of the list, so clearing here does not change what is
    // sent.
    changed_classes.clear();
}

void Ai_Encoder::setFpsToQuorvex(int bg_fps, int fg_fps) {
    const bool bg_changed = bg_fps != last_bg_fps;
    const bool fg_changed = fg_fps != last_fg_fps;
    // The engine is told only when the larger rate may have changed: both rates changed, or the
    // changed one now exceeds the other. With last 10/15, bg 20 and fg 15 sends 20, while bg 12
    // and fg 15 sends nothing because the maximum stays 15.
    const bool tell = (bg_changed && fg_changed) || (fg_changed && fg_fps > bg_fps) ||
                      (bg_changed && bg_fps > fg_fps);
    const int fps = std::max(bg_fps, fg_fps);
    if (!tell || fps < 1)
        return;
    if (engineReady() && m_quorvex->Quorvex_set_fps_to_quorvex_ai_enc)
        m_quorvex->Quorvex_set_fps_to_quorvex_ai_enc(m_VidDisp, fps);
}

void Ai_Encoder::setJitterFlag(int flag) {
    qDebug("%s.%d last_jitter_flag (%d) jitter_flag (%d) ", __func__, __LINE__, last_jitter_flag,
           flag);
    // last_jitter_flag starts at 2, which no 0/1 flag equals, so the first call always goes
    // through.
    if (flag == last_jitter_flag)
        return;
    if (engineReady() && m_quorvex->Quorvex_set_jitterFlag_to_quorvex_ai_enc)
        m_quorvex->Quorvex_set_jitterFlag_to_quorvex_ai_enc(m_VidDisp, flag);
    // The flag counts as sent even when the engine is not ready.
    last_jitter_flag = flag;
}

// ---------------------------------------------------------------------------------------------
// Stream, stills, debug, regions

void Ai_Encoder::on_start_stream_clicked(bool checked) {
    // The button's text and colour are set later by the status poll, not here.
    ai_enc_api->request_start_stop_stream(cur_mux, checked ? 1 : 0);
    // Only a start asks the main window to begin showing video.
    if (checked)
        emit Event_startDisplay();
}

void Ai_Encoder::on_save_stills_clicked() {
    // The old result mark is hidden, and the save itself waits for onStreamingState to confirm the
    // mux is running.
    ui->success_save_stills_label->hide();
    m_stills_waiting = true;
    ai_enc_api->request_streaming_state(cur_mux);
}

void Ai_Encoder::onSaveStillDone(int result) {
    // Any nonzero result, including -1 for a path too long to send, shows the failure mark.
    if (result != 0) {
        qDebug("%s.%d save_still failed (%d)", __func__, __LINE__, result);
        save_stills_fidback(0);
        return;
    }
    ui->no_streaming_lable->hide();
    if (engineReady() && m_quorvex->Quorvex_set_ai_enc_stills_param) {
        QByteArray path = stills_path.toUtf8(); // the engine keeps its own copy
        ai_enc_stills_info_t info = {AVG_STILLS, path.data()};
        // The final mark comes later through save_stills_fidback_callback, which the engine calls
        // with this dialog as its context.
        m_quorvex->Quorvex_set_ai_enc_stills_param(
            m_VidDisp, &Ai_Encoder::save_stills_fidback_callback, this, info);
    }
}

void Ai_Encoder::on_brows_PB_clicked() {
    const QString dir = QFileDialog::getExistingDirectory(this, "Select Folder", stills_path);
    // A cancelled dialog returns an empty string and the path stays as it was.
    if (dir.isEmpty())
        return;
    stills_path = dir;
    ui->pathToFile->setText(stills_path);
}

void Ai_Encoder::on_debug_clicked(bool checked) {
    qDebug("%s.%d ui->debug->isChecked() (%d) ", __func__, __LINE__, checked ? 1 : 0);
    // Like stills, the toggle waits for a streaming-state answer; m_debug_on keeps the wanted
    // state for onStreamingState.
    m_debug_waiting = true;
    m_debug_on = checked;
    ai_enc_api->request_streaming_state(cur_mux);
}

void Ai_Encoder::on_edit_regions_clicked() {
    openRegionEditor();
}

void Ai_Encoder::openRegionEditor() {
    // The editor is made once and reused; it gets the class list known now, and onClassList keeps
    // it updated afterwards.
    if (!m_areas) {
        m_areas = new areas_of_interest(
            m_classes, ai_enc_api.get(), [this] { return cur_mux; }, this);
        // The flag makes it a separate top-level window while the dialog remains its parent.
        m_areas->setWindowFlag(Qt::Window);
    }
    m_areas->show();
    m_areas->raise();
    m_areas->activateWindow();
}
