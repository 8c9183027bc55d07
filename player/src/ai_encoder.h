// The operator's panel for one AI encoder board: the boards heard on the network, the
// connection, the board's settings (model, classes, background, foreground, general), stream
// start and stop, stills, debug and the region editor. Every board exchange runs on the
// worker thread of the dialog's Ai_encoder_api; results come back by queued signals, so the
// GUI thread never waits on the board.
#pragma once

#include "ai_encoder_api.h"

#include <QDialog>
#include <QList>
#include <QString>
#include <QTimer>

#include <memory>

namespace Ui {
class ai_encoder;
}
class QAbstractButton;
class QCheckBox;
class Custom_label;
class areas_of_interest;

class Ai_Encoder : public QDialog {
    Q_OBJECT
  public:
    // Which value of the active class graph_slider edits.
    enum { QUALITY = 1, CONFIDECE = 2 };
    // Background send modes.
    enum { AUTO = 0, FORCE_ON = 1, FORCE_OFF = 2, SMART_FORCE_OFF = 3 };

    // net: the board's ports and discovery times (tests point it at a simulator).
    explicit Ai_Encoder(QWidget *parent = nullptr, const board_net_t &net = board_net_t());
    // Clears the stills callback in the engine, then ends the board exchanges and threads.
    ~Ai_Encoder() override;

    int getmux() const { return cur_mux; }
    int get_modelIndex() const { return (int)cur_model_index; }
    // From the engine's stills callback (any thread): emits Event_saveStillsFidback.
    void set_save_stills_fidback(int result);
    static void save_stills_fidback_callback(void *param, int success);

    // For tests and the region editor.
    Ai_encoder_api *api() const { return ai_enc_api.get(); }
    Board_discovery *discovery() const { return m_discovery.get(); }
    bool isConnected() const { return m_connected; }
    areas_of_interest *regionEditor() const { return m_areas; }
    QList<Custom_label *> classLabels() const { return m_customLabels; }
    ai_enc_class_list_t changedClasses() const { return changed_classes; }
    // The status poll's period (2000 ms); tests shorten it.
    void setStatusPollInterval(int ms) { m_statusTimer.setInterval(ms); }

  signals:
    void Event_updateIPList();
    void Event_saveStillsFidback(int result);
    void Event_startDisplay();
    void Event_initVid();

  private slots:
    void updateIPList();
    void save_stills_fidback(int result);

    void on_board_ip_list_cb_activated(int index);
    void on_save_ipButton_clicked();
    void on_save_clicked(QAbstractButton *button);
    void on_save_model_clicked();
    void on_start_stream_clicked(bool checked);
    void on_debug_clicked(bool checked);
    void on_save_stills_clicked();
    void on_brows_PB_clicked();
    void on_bg_mode_auto_toggled(bool on);
    void on_graph_slider_valueChanged(int value);
    void on_bg_quality_slider_valueChanged(int value);
    void on_fg_quality_slider_valueChanged(int value);
    void on_edit_regions_clicked();

  private:
    void onBoardReachable(unsigned int ip, bool reachable);
    void onStreamingState(int mux, int state);
    void onParamsRead(bool read, const ai_enc_board_params &p);
    void onModelList(const ai_enc_model_list_t &models);
    void onClassList(unsigned int model_index, const ai_enc_class_list_t &classes);
    void onSaveStillDone(int result);
    void connectFailed();
    void load_config();
    void save_settings();
    void setFpsToQuorvex(int bg_fps, int fg_fps);
    void setJitterFlag(int flag);
    void addClassListWidgets(const ai_enc_class_list_t &classes);
    void clearClassListWidgets();
    void recordClass(Custom_label *label);
    void activateLabel(Custom_label *label, int which);
    void pollStatus();
    void showNoStreaming();
    void openRegionEditor();

    Ui::ai_encoder *ui;
    std::unique_ptr<Ai_encoder_api> ai_enc_api;
    std::unique_ptr<Board_discovery> m_discovery;
    areas_of_interest *m_areas = nullptr; // created on first use
    QTimer m_listTimer;
    QTimer m_statusTimer;

    bool m_connected = false;
    unsigned int m_connecting_ip = 0; // the address a reachability test is running for
    QString curr_ip;
    int cur_mux = 0;
    unsigned int cur_model_index = 0;
    QString m_board_model_name; // from the last settings read, matched against the models
    bool m_list_logged_empty = false;

    Custom_label *activeLabel = nullptr;
    int clickLabel = QUALITY;
    QList<Custom_label *> m_customLabels;
    QCheckBox *m_selectAll = nullptr;
    ai_enc_class_list_t changed_classes;
    ai_enc_class_list_t m_classes; // the current model's classes, for the region editor

    // Stream-state answers that another action waits for.
    bool m_stills_waiting = false;
    bool m_debug_waiting = false;
    bool m_debug_on = false;

    QString stills_path;
    int last_bg_fps = 0;
    int last_fg_fps = 0;
    int last_jitter_flag = 2; // not yet sent
};
