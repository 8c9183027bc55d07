// The network stream dialog: the operator chooses the live input (kind, reception, server and
// credentials, SRT peer, multicast interface and source), the display delay, the RTP options,
// recording, decryption and deinterlacing.
//
// The dialog keeps no state besides its form. It fills the form from the "network" and
// "record" sections of m_mpCfg when it opens; Play copies the form back into both sections,
// saves them and closes with Accepted; Cancel closes with Rejected and changes nothing (except
// a directory chosen with "Directory", which is set in memory at once). Play refuses, with a
// message and the dialog left open, an SRT passphrase SRT would not take and multicast
// interface or source fields that are neither empty nor IPv4 addresses.
#pragma once

#include <QDialog>
#include <QString>

// The URL of an SRT input for the engine (Protocol_SRT, given whole as streaming_setup_t's
// rtsp_url): "srt://HOST:PORT?mode=caller&latency=US" or mode=listener, where a listener binds
// HOST (0.0.0.0: every local address). latency_ms goes in as microseconds, FFmpeg's unit. The
// passphrase is percent-encoded (everything but letters, digits and "-._~") and left out when
// empty. mode is networkCfg::SRT_CALLER or SRT_LISTENER.
QString build_srt_url(const QString &host, int port, int mode, int latency_ms,
                      const QString &passphrase);
// SRT takes no passphrase (no encryption) or one of 10 to 79 characters.
bool srt_passphrase_valid(const QString &passphrase);
// True for "" (the default) or a dotted IPv4 address of four decimal numbers up to 255.
bool ipv4_or_empty(const QString &text);
// A dotted IPv4 address in host byte order (192.168.1.10 is 0xC0A8010A), the order
// quorvex_set_multicast_source_cs takes; 0 for "" or text that is not one.
unsigned int ipv4_host_order(const QString &text);

namespace Ui {
class network_stream;
}

class network_stream : public QDialog {
    Q_OBJECT

  public:
    // Builds the form and fills it from the configuration, which must be set (m_mpCfg).
    explicit network_stream(QWidget *parent = nullptr);
    ~network_stream() override;

    // 0 when user name and password may go into a stream URL; -1 when either contains a space,
    // "+", "&" or "#". A null pointer counts as empty text.
    static int rtspUserPassword_validity_check(const char *user, const char *password);

  private slots:
    void on_playNetwork_clicked();
    void on_cancelNetwork_clicked();
    void on_multicastRD_clicked(bool checked);
    void on_unicasRd_clicked();
    void on_rtspRD_toggled(bool checked);
    void on_rtmpRD_toggled(bool checked);
    void on_rtpRD_toggled(bool checked);
    void on_srtRD_toggled(bool checked);
    void on_record_browes_clicked();
    void on_showPassword_cb_stateChanged();

  private:
    void set_ip_enabled(bool enabled);
    void set_reception_visible(bool visible);
    void show_udp_reception();
    void show_server_group(const QString &url, const QString &sdp, int port, bool with_transport);
    void store_credentials();
    void refuse(const QString &text);

    Ui::network_stream *ui;
};
