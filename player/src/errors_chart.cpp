/*
 * Samples the engine's RTP error counter once a second and draws the last 61 samples as a red line
 * on a black chart framed by four category axes. The constructor builds the axes from the limit
 * stored in m_mpCfg's stream_data_save section, but does not start sampling. start_chart() resets
 * the counters and starts the timer; each tick runs get_err(), which reads and then clears the
 * engine count through m_quorvex and m_VidDisp, queues the sample and redraws with
 * set_error_val(). reject() stops the timer and clears everything. A new limit is only stored,
 * then Event_reload_graph asks the owner to rebuild the chart.
 */
#include "errors_chart.h"

#include <QBrush>
#include <QFont>
#include <QLoggingCategory>
#include <QPen>
#include <QTimer>
#include <QtCharts/QCategoryAxis>
#include <QtCharts/QChart>
#include <QtCharts/QChartView>
#include <QtCharts/QLineSeries>

#include "jsncfg.h"
#include "mainwindow.h"
#include "ui_errors_chart.h"

using namespace QtCharts;

// Each sample ("quorvex.errors.debug=true" in QT_LOGGING_RULES).
Q_LOGGING_CATEGORY(lcErrors, "quorvex.errors", QtInfoMsg)

namespace {

constexpr int kSampleMs = 1000;
// 61 samples cover seconds 0 to 60 inclusive, one per x position of the kSpanSec-wide axis.
constexpr int kMaxSamples = 61;
constexpr int kSpanSec = 60;
constexpr int kMinLimit = 10, kMaxLimit = 120;

QFont label_font() {
    QFont f;
    f.setPixelSize(12);
    return f;
}

QPen axis_pen() {
    return QPen(QColor(0xD1, 0x89, 0x52), 2);
}

QCategoryAxis *new_axis(bool labelled) {
    auto *a = new QCategoryAxis();
    a->setLabelsPosition(QCategoryAxis::AxisLabelsPositionOnValue);
    a->setLinePen(axis_pen());
    a->setGridLineVisible(false);
    if (labelled) {
        a->setLabelsFont(label_font());
        a->setLabelsBrush(QBrush(Qt::white));
    }
    return a;
}

// Falls back to the smallest limit when there is no configuration yet.
int stored_limit() {
    return m_mpCfg && m_mpCfg->p_stream_data ? m_mpCfg->p_stream_data->rtp_max_err : kMinLimit;
}

} // namespace

chart_axis_t chart_left_axis(int max_err) {
    // Out of range the step would be 0 (and the label loop would never end) or overflow.
    if (max_err < kMinLimit || max_err > kMaxLimit)
        max_err = kMinLimit;
    // Rounds the limit up to a multiple of ten, then takes a tenth of that as the step. Example:
    // 25 gives (25 + 10) / 10 = 3, so the top is 30; 40 gives 4 and a top of 40. Limits of 10 to
    // 120 give steps of 1 to 12.
    int step = max_err % 10 ? (max_err + 10) / 10 : max_err / 10;
    return {step, step * 10};
}

QString chart_time_label(int secs) {
    // Minutes and seconds, each zero-padded to at least two digits: 75 gives "01:15".
    return QString("%1:%2").arg(secs / 60, 2, 10, QChar('0')).arg(secs % 60, 2, 10, QChar('0'));
}

errors_chart::errors_chart(QWidget *parent)
    : QDialog(parent), ui(new Ui::errors_chart), series(new QLineSeries()), chart(new QChart()),
      get_errTimer(new QTimer(this)) {
    ui->setupUi(this);
    series->setPen(QPen(QColor(0xFF, 0x00, 0x00), 3));
    chart->legend()->hide();
    chart->addSeries(series);
    chart->setTitle("RTP Errors");
    chart->setTitleBrush(QBrush(Qt::white));
    QFont title;
    title.setPixelSize(18);
    chart->setTitleFont(title);
    chart->setBackgroundBrush(QBrush(Qt::black));
    const int limit = stored_limit();
    build_axes(limit);
    chartView = new QChartView(chart, this); // owns the chart
    chartView->setGeometry(10, 10, 600, 400);
    chartView->setRenderHint(QPainter::Antialiasing);
    ui->max_err_le->setText(QString::number(limit));
    // The timer is connected but not started; sampling begins only with start_chart().
    connect(get_errTimer, &QTimer::timeout, this, &errors_chart::get_err);
}

errors_chart::~errors_chart() {
    get_errTimer->stop();
    delete ui;
}

void errors_chart::build_axes(int max_err) {
    axisX = new_axis(true);
    // Seven labels, 00:00 to 01:00, every 10 seconds. axis_lbl_list keeps their text because
    // replaceLabel finds a label by its old text.
    for (int s = 0; s <= kSpanSec; s += 10) {
        const QString label = chart_time_label(s);
        axisX->append(label, s);
        axis_lbl_list.append(label);
    }
    axisX->setRange(0, kSpanSec);

    axistop = new_axis(false);
    axistop->append(" ", 0);
    axistop->append("  ", kSpanSec); // category labels must differ
    axistop->setRange(0, kSpanSec);

    const chart_axis_t left = chart_left_axis(max_err);
    axisY = new_axis(true);
    // With step 3 and top 30 this appends eleven labels, 0, 3, ..., 30.
    for (int v = 0; v <= left.top; v += left.step)
        axisY->append(QString::number(v), v);
    axisY->setRange(0, left.top);
    axisY->setShadesVisible(true);
    axisY->setShadesPen(Qt::NoPen);
    axisY->setShadesBrush(QBrush(QColor(0x99, 0xCC, 0xCC, 0x55)));

    axisright = new_axis(false);
    axisright->append(" ", 0);
    axisright->append("  ", left.top);
    axisright->setRange(0, left.top);

    chart->addAxis(axisX, Qt::AlignBottom);
    chart->addAxis(axisY, Qt::AlignLeft);
    chart->addAxis(axistop, Qt::AlignTop);
    chart->addAxis(axisright, Qt::AlignRight);
    for (QCategoryAxis *a : {axisX, axisY, axistop, axisright})
        series->attachAxis(a);
}

bool errors_chart::sampling() const {
    return get_errTimer->isActive();
}

void errors_chart::start_chart() {
    cur_sec = 0;
    err_sum = 0;
    q_err.clear();
    series->clear();
    // The first sample is taken at once, so a point shows without waiting for the first tick.
    get_err();
    get_errTimer->start(kSampleMs);
}

void errors_chart::get_err() {
    if (!m_quorvex || !m_VidDisp)
        return;
    const int e = m_quorvex->Quorvex_get_rtp_err(m_VidDisp);
    err_sum += e;
    // The count is cleared after each read, so each sample holds only the errors since the
    // previous one.
    m_quorvex->Quorvex_reset_rtp_err(m_VidDisp);
    // Drops the oldest sample once 61 are held, so the queue always covers the latest 61 seconds.
    if (q_err.size() >= kMaxSamples)
        q_err.dequeue();
    q_err.enqueue({e, cur_sec});
    cur_sec++;
    set_error_val();
    qCDebug(lcErrors, "rtp errors: second %d current %d total %.0f", cur_sec - 1, e, err_sum);
}

void errors_chart::set_error_val() {
    series->clear();
    if (q_err.isEmpty())
        return;
    ui->cur_err_lbl->setText(QString::number(q_err.last().errors));
    ui->sum_err_lbl->setText(QString::number(err_sum, 'f', 0));
    const int first = q_err.first().sec;
    // first becomes non-zero only after samples start being dropped. Example: at the 62nd sample
    // the oldest second is 1, and the labels become 00:01, 00:11, ..., 01:01.
    if (first != 0) { // the window scrolls: the bottom labels follow its oldest second
        for (int i = 0; i < axis_lbl_list.size(); i++) {
            const QString label = chart_time_label(first + 10 * i);
            axisX->replaceLabel(axis_lbl_list[i], label);
            axis_lbl_list[i] = label;
        }
    }
    // x is the sample's place in the queue, not its second, so the newest point is at x = size -
    // 1, never beyond 60.
    for (int i = q_err.size() - 1; i >= 0; i--)
        series->append(i, q_err[i].errors);
}

void errors_chart::on_set_btn_clicked() {
    bool ok = false;
    const int v = ui->max_err_le->text().toInt(&ok, 10);
    // A value outside 10-120, or text that is not a number, is not stored, but the reload still
    // fires and rebuilds the chart from the stored limit. write() saves the whole configuration
    // file.
    if (ok && v >= kMinLimit && v <= kMaxLimit && m_mpCfg && m_mpCfg->p_stream_data) {
        m_mpCfg->p_stream_data->rtp_max_err = v;
        m_mpCfg->p_stream_data->write();
    }
    emit Event_reload_graph();
}

void errors_chart::reject() {
    // The timer is stopped before the queue is cleared, so no sample arrives after the reset.
    get_errTimer->stop();
    cur_sec = 0;
    err_sum = 0;
    q_err.clear();
    series->clear();
    QDialog::reject();
}
