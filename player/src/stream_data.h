// The stream data dialog: where the metadata extracted from the stream goes, sent as UDP
// datagrams to an address and port, written to a file, or both.
//
// The dialog fills its form from the "stream_data_save" section of m_mpCfg when it opens. Set
// checks the address, copies the form into the section, saves it and closes with Accepted;
// Cancel closes with Rejected and changes nothing.
#pragma once

#include <QDialog>

namespace Ui {
class stream_data;
}

class stream_data : public QDialog {
    Q_OBJECT

  public:
    // Builds the form and fills it from the configuration, which must be set (m_mpCfg).
    explicit stream_data(QWidget *parent = nullptr);
    ~stream_data() override;

  protected:
    // The file chooser behind "..."; the chosen file, or empty text when the operator cancels.
    // Tests replace it.
    virtual QString choose_file(const QString &caption, const QString &directory,
                                const QString &filter);

  private slots:
    void on_data_btowes_clicked();
    void on_save_data_param_clicked();
    void on_data_cancel_clicked();

  private:
    Ui::stream_data *ui;
};
