// One row of the AI encoder's class list: a check box with the class name, a quality label and
// a confidence label that report clicks.
#pragma once

#include <QCheckBox>
#include <QLabel>
#include <QWidget>

class Custom_label : public QWidget {
    Q_OBJECT
  public:
    Custom_label(int class_index, const QString &name, bool checked, int quality, int confidence,
                 QWidget *parent = nullptr);

    int classIndex() const { return m_index; }
    QString className() const { return m_name; }
    int quality() const { return m_quality; }
    int confidence() const { return m_confidence; }
    void setQuality(int v);
    void setConfidence(int v);
    QCheckBox *checkBox() const { return m_check; }
    QLabel *qualityLabel() const { return m_qualityLabel; }
    QLabel *confidenceLabel() const { return m_confidenceLabel; }

  signals:
    void qualityClicked(Custom_label *label);
    void confidenceClicked(Custom_label *label);
    void labelClicked(Custom_label *label);

  protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;

  private:
    int m_index;
    QString m_name;
    int m_quality;
    int m_confidence;
    QCheckBox *m_check;
    QLabel *m_qualityLabel;
    QLabel *m_confidenceLabel;
};
