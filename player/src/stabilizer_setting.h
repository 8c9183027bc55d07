// The stabiliser dialog: the operator picks one of the engine's stabilising algorithms, or
// "Off".
//
// The main window makes one and shows and hides it (modeless), so the list persists between
// showings. OK stores the choice in the "video" section, saves it and hands it to the play
// handle when there is one; Cancel changes nothing and puts the stored choice back in the list.
#pragma once

#include <QDialog>

namespace Ui {
class stabilizer_setting;
}

class stabilizer_setting : public QDialog {
    Q_OBJECT

  public:
    // Builds the form and the list. The number of algorithms comes from the engine when the
    // engine table and a play handle exist, else it is 2. The configuration must be set.
    explicit stabilizer_setting(QWidget *parent = nullptr);
    ~stabilizer_setting() override;

    // Refills the list: "Off", then one line per algorithm numbered from 1, with the stored
    // choice current (a stored number above the count selects the last algorithm).
    void updateMenu();

    // Cancel, Escape and the title bar's close also make the stored choice current again.
    void reject() override;

  private slots:
    void on_algCnt_currentIndexChanged(int index);
    void on_okBtn_clicked();
    void on_cancleBtn_clicked();

  private:
    Ui::stabilizer_setting *ui;
    int alg_count = 2; // algorithms besides "Off"
    int selected = 0;  // the current line: 0 for "Off", else the algorithm's number
};
