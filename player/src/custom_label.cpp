/*
 * Builds one row for a class: a check box with the class name, then clickable quality and
 * confidence numbers. Presses on the numbers are caught by an event filter on each label and
 * emitted as their own signals. A press that reaches the row itself emits labelClicked.
 */
#include "custom_label.h"

#include <QEvent>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QMouseEvent>

Custom_label::Custom_label(int class_index, const QString &name, bool checked, int quality,
                           int confidence, QWidget *parent)
    : QWidget(parent), m_index(class_index), m_name(name), m_quality(quality),
      m_confidence(confidence) {
    QFont font = this->font();
    font.setPointSize(10);
    setFont(font);
    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(2, 0, 2, 0);
    m_check = new QCheckBox(this);
    m_check->setChecked(checked);
    // The name is elided to 200 pixels in the 10-point font set above; the tooltip keeps the full
    // name.
    m_check->setText(QFontMetrics(font).elidedText(name, Qt::ElideRight, 200));
    m_check->setToolTip(name);
    m_check->setFixedWidth(230);
    m_qualityLabel = new QLabel(this);
    m_confidenceLabel = new QLabel(this);
    for (QLabel *l : {m_qualityLabel, m_confidenceLabel}) {
        l->setCursor(Qt::PointingHandCursor);
        l->installEventFilter(this);
        l->setMinimumWidth(40);
    }
    // Going through the setters makes the stored values and the shown text start out equal.
    setQuality(quality);
    setConfidence(confidence);
    layout->addWidget(m_check);
    layout->addWidget(m_qualityLabel);
    layout->addWidget(m_confidenceLabel);
    layout->addStretch();
    setCursor(Qt::PointingHandCursor);
}

void Custom_label::setQuality(int v) {
    m_quality = v;
    m_qualityLabel->setText(QString::number(v));
}

void Custom_label::setConfidence(int v) {
    m_confidence = v;
    m_confidenceLabel->setText(QString::number(v));
}

bool Custom_label::eventFilter(QObject *watched, QEvent *event) {
    if (event->type() == QEvent::MouseButtonPress) {
        if (watched == m_qualityLabel) {
            emit qualityClicked(this);
            // Returning true consumes the press, so the label never gets it and the row does not
            // also emit labelClicked.
            return true;
        }
        if (watched == m_confidenceLabel) {
            emit confidenceClicked(this);
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

void Custom_label::mousePressEvent(QMouseEvent *event) {
    emit labelClicked(this);
    // The base handler still runs, so the default press handling is kept.
    QWidget::mousePressEvent(event);
}
