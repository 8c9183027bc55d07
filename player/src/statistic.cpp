/*
 * Implements the statistics dialog, which polls the engine every 500 ms and shows live-stream and
 * playback figures in two sets of labels. Each poll reads one info record into p_info and files it
 * under streaming or playback by its active application. The playback record is cleared when bit 0
 * of action_bit is unset, and then both sets of labels are refreshed. The reset button only raises
 * the my_reset flag; the next poll that reaches the engine passes it on and clears it.
 */
#include "statistic.h"

#include <QCloseEvent>
#include <QLoggingCategory>
#include <QTimer>

#include "mainwindow.h"
#include "ui_statistic.h"

// Kept between polls, so each set of labels shows the last record of its application until a newer
// one arrives.
quorvex_info_t p_info, streming_info, pb_info;
// Nonzero asks the next poll to pass a reset to the engine.
int my_reset;

// Each poll's figures as shown ("quorvex.statistic.debug=true" in QT_LOGGING_RULES).
Q_LOGGING_CATEGORY(lcStatistic, "quorvex.statistic", QtInfoMsg)

namespace {

constexpr int kPollMs = 500;

QString dec(int v) {
    return QString::number(v);
}

} // namespace

const char *statistic_protocol_name(int protocol) {
    switch (protocol) {
    case Protocol_PRIVATE:
        return "PRIVATE";
    case Protocol_UDPTS:
        return "MPEG2TS";
    case Protocol_RTPUDP:
        return "RTP";
    case Protocol_RTSPUDP:
        return "RTSP/UDP";
    case Protocol_RTSPTCP:
        return "RTSP/TCP";
    case Protocol_RTMP:
        return "RTMP";
    case Protocol_Split:
        return "SPLIT";
    case Protocol_RAW_H265:
        return "Raw/H265";
    default:
        // Unknown protocols give null, and callers then leave the protocol label as it was.
        return nullptr;
    }
}

const char *statistic_video_codec_name(int codec_id) {
    switch (codec_id) {
    case 27:
        return "H264";
    case 173:
        return "HEVC";
    default:
        // Unlike the other two lookups, an unknown video codec gets a text, so the label is always
        // overwritten.
        return "No Video";
    }
}

const char *statistic_audio_codec_name(int codec_id) {
    switch (codec_id) {
    case 0x15000:
        return "MP2";
    case 0x15001:
        return "MP3";
    case 0x15002: // the most common audio of transport streams
        return "AAC";
    case 0x1503C:
        return "OPUS";
    case 0x1100B:
        return "G726";
    default:
        return nullptr;
    }
}

statistic::statistic(QWidget *parent)
    : QDialog(parent), ui(new Ui::statistic), get_infoQTimre(new QTimer(this)) {
    ui->setupUi(this);
    connect(get_infoQTimre, &QTimer::timeout, this, &statistic::get_info);
    // Polling starts at construction, not when the dialog is first shown.
    get_infoQTimre->start(kPollMs);
}

statistic::~statistic() {
    delete ui;
}

void statistic::start_get_info() {
    // Restarts polling after a close has stopped it; a running timer is left alone so its timing
    // is not reset.
    if (!get_infoQTimre->isActive())
        get_infoQTimre->start(kPollMs);
}

void statistic::on_closeBtn_clicked() {
    get_infoQTimre->stop();
    close();
}

void statistic::on_resetStatisticBtn_clicked() {
    my_reset = 1;
}

void statistic::closeEvent(QCloseEvent *event) {
    // Stops polling on every close, the title bar's included, so a closed dialog does not keep
    // querying the engine.
    get_infoQTimre->stop();
    QDialog::closeEvent(event);
}

// The audio texts of one column. An unnamed codec shows "No Audio" and zeros, then, unless it
// is 0, the record's figures.
void statistic::show_audio(const quorvex_info_t &info, int ch, const AudioLabels &l) {
    const get_stream_info &s = info.get_strm_info;
    const char *name = statistic_audio_codec_name(s.a_codec);
    l.codec->setText(name ? name : "No Audio");
    // Zeros first, so a stream without audio does not keep an earlier stream's figures.
    for (QLabel *zero : {l.channels, l.rate, l.packets})
        if (zero)
            zero->setText("0");
    if (s.a_codec == 0)
        return;
    // Shown one-based: engine channel 0 appears as 1.
    if (l.channel)
        l.channel->setText(dec(ch + 1));
    if (l.channels)
        l.channels->setText(dec(s.a_channles));
    l.rate->setText(dec(s.a_sample_rate));
    l.packets->setText(dec(s.a_bitrate));
}

void statistic::show_live(int ch) {
    const quorvex_info_t &i = streming_info;
    const get_stream_info &s = i.get_strm_info;
    ui->widthLbl->setText(dec(i.inp_width));
    ui->heightLbl->setText(dec(i.inp_height));
    ui->fpsLbl->setText(dec(s.inp_fps));
    ui->bitratLbl->setText(dec(s.imp_bitrate));
    ui->decErrorLbl->setText(dec(s.inp_dec_error));
    ui->decFrmLbl->setText(dec(s.inp_dec_frame));
    ui->disFrmLbl->setText(dec(s.inp_disp_frames));
    ui->stream_video_codec_t_lbl->setText(statistic_video_codec_name(s.v_codec));
    // An unknown protocol keeps the previous text.
    if (const char *name = statistic_protocol_name(s.protocol))
        ui->prot_info_lbl->setText(name);
    show_audio(i, ch,
               {ui->AudioCodecLeb, ui->AudioActiveChLeb, ui->AudioChannelsLeb, ui->AudioRateLeb,
                ui->AudioPaketsLeb});
    ui->dataPacketsLbl->setText(dec(s.d_packets));
}

void statistic::show_playback(int ch) {
    const quorvex_info_t &i = pb_info;
    const get_stream_info &s = i.get_strm_info;
    ui->statistic_pb_w->setText(dec(i.inp_width));
    ui->statistic_pb_h->setText(dec(i.inp_height));
    ui->statistic_pb_fps->setText(dec(s.inp_fps));
    ui->statistic_pb_bitrate->setText(dec(s.imp_bitrate));
    ui->statistic_pb_display_frame->setText(dec(s.inp_disp_frames));
    ui->pb_video_codec_t_lbl->setText(statistic_video_codec_name(s.v_codec));
    // Files are always transport streams; the file player reports 0-6 only.
    const char *name = s.protocol >= 0 && s.protocol <= Protocol_Split
                           ? statistic_protocol_name(s.protocol)
                           : nullptr;
    // Only protocols from 0 to Protocol_Split get a name here; any other value leaves the label's
    // previous text.
    if (name)
        ui->statistic_pb_protocol->setText(name);
    show_audio(i, ch,
               {ui->statistic_pb_audio_codec, ui->statistic_pb_audio_ch, nullptr,
                ui->statistic_pb_audio_sample_rate, ui->statistic_pb_audio_packet});
}

void statistic::get_info() {
    // Without an engine table or play handle the poll does nothing.
    if (!m_quorvex || !m_VidDisp)
        return; // a reset asked for stays pending
    m_quorvex->Quorvex_get_info(m_VidDisp, &p_info, my_reset);
    const int ch = m_quorvex->Quorvex_get_active_audio_ch(m_VidDisp);
    // Only the side of the active application gets the new record; the other side keeps its last
    // one.
    if (p_info.active_app == STREAMING_APP)
        streming_info = p_info;
    else
        pb_info = p_info;
    // When bit 0 is clear the playback record becomes a value-initialised one, so the playback
    // labels show its default figures.
    if (!(p_info.action_bit & 1))
        pb_info = quorvex_info_t();
    show_live(ch);
    show_playback(ch);
    // Cleared only after the engine has been called with the flag.
    my_reset = 0;
    // Reads the label texts back, so the log shows exactly what is on screen.
    qCDebug(lcStatistic,
            "statistic: size %sx%s fps %s decoded %s shown %s video %s protocol %s audio %s "
            "data %s",
            qUtf8Printable(ui->widthLbl->text()), qUtf8Printable(ui->heightLbl->text()),
            qUtf8Printable(ui->fpsLbl->text()), qUtf8Printable(ui->decFrmLbl->text()),
            qUtf8Printable(ui->disFrmLbl->text()),
            qUtf8Printable(ui->stream_video_codec_t_lbl->text()),
            qUtf8Printable(ui->prot_info_lbl->text()), qUtf8Printable(ui->AudioCodecLeb->text()),
            qUtf8Printable(ui->dataPacketsLbl->text()));
}
