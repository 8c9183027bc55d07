// The RTP error chart: once a second the engine's error count (read, then cleared), the last 61
// seconds drawn as a line under a limit the operator sets ("stream_data_save" rtp_max_err).
// Samples between start_chart() and reject(); a new limit makes the main window replace the
// whole chart.
#pragma once

#include <QDialog>
#include <QQueue>
#include <QStringList>

class QTimer;

namespace QtCharts {
class QCategoryAxis;
class QChart;
class QChartView;
class QLineSeries;
} // namespace QtCharts

namespace Ui {
class errors_chart;
}

struct errors_params_t {
    int errors; // counted in that second
    int sec;    // cur_sec when the sample was taken
};

// The left axis for a limit: the step between its labels and its top (ten steps). A limit
// outside 10-120 (a hand edit, or text that read as 0) is taken as 10.
struct chart_axis_t {
    int step, top;
};
chart_axis_t chart_left_axis(int max_err);
// "mm:ss" of a number of seconds.
QString chart_time_label(int secs);

class errors_chart : public QDialog {
    Q_OBJECT

  public:
    explicit errors_chart(QWidget *parent = nullptr);
    ~errors_chart() override;

    // Starts sampling afresh: one sample at once, then one a second.
    void start_chart();
    // Draws the samples and updates the labels.
    void set_error_val();

    // For tests and screenshots.
    QtCharts::QChart *chart_object() const { return chart; }
    QtCharts::QLineSeries *series_object() const { return series; }
    QtCharts::QCategoryAxis *bottom_axis() const { return axisX; }
    QtCharts::QCategoryAxis *left_axis() const { return axisY; }
    const QStringList &bottom_labels() const { return axis_lbl_list; }
    bool sampling() const;

  signals:
    void Event_reload_graph();

  public slots:
    void get_err();
    void on_set_btn_clicked();
    void reject() override;

  private:
    void build_axes(int max_err);

    Ui::errors_chart *ui;
    QtCharts::QLineSeries *series;
    QtCharts::QChart *chart;
    QtCharts::QChartView *chartView;
    QtCharts::QCategoryAxis *axisX, *axisY, *axistop, *axisright;
    QStringList axis_lbl_list;
    double err_sum = 0;
    QTimer *get_errTimer;
    QQueue<errors_params_t> q_err;
    int cur_sec = 0;
};
