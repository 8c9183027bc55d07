// One region of the areas-of-interest editor, and the dialog that edits it: name, colour, the
// classes of the current model with quality and confidence, and the polygons drawn for it (the
// items belong to the editor's scene). Also the prompts both windows ask through, replaceable
// so that tests answer them without modal loops.
#pragma once

#include "ai_encoder_api.h"

#include <QColor>
#include <QDialog>
#include <QList>
#include <QPointF>
#include <QString>
#include <QVector>

#include <memory>

class QGraphicsPolygonItem;
class QCheckBox;
class QSlider;

namespace Ui {
class RegionDialog;
}

// Message boxes, text prompts, the image chooser and the colour chooser of the region editor.
// The default implementation opens the real dialogs.
class region_prompts {
  public:
    virtual ~region_prompts() = default;
    virtual void warning(QWidget *parent, const QString &title, const QString &text);
    virtual void information(QWidget *parent, const QString &title, const QString &text);
    virtual void critical(QWidget *parent, const QString &title, const QString &text);
    // True for "Yes".
    virtual bool question(QWidget *parent, const QString &title, const QString &text);
    // False when cancelled; *text holds the answer otherwise.
    virtual bool get_text(QWidget *parent, const QString &title, const QString &label,
                          QString *text);
    // The chosen file, empty when cancelled.
    virtual QString open_image(QWidget *parent, const QString &caption, const QString &filter);
    // An invalid colour when cancelled.
    virtual QColor choose_color(QWidget *parent, const QColor &initial);
};

// A class selected for a region.
struct m_class {
    int index = 0; // class index of the model
    int quality = 0;
    int confidence = 0;
};

// A polygon of a region; graphic_item belongs to the editor's scene.
struct m_polygon {
    int id = 0;
    int region_id = 0;
    QString name;
    QGraphicsPolygonItem *graphic_item = nullptr;
};

class RegionDialog : public QDialog {
    Q_OBJECT
  public:
    // classes: the current model's classes, one table row each. prompts: null for the real
    // dialogs.
    explicit RegionDialog(const QList<class_dtat_t> &classes,
                          std::shared_ptr<region_prompts> prompts = nullptr,
                          QWidget *parent = nullptr);
    ~RegionDialog() override;

    // Process-wide id counters: they start at 0 and only count up.
    static int take_region_id();
    static int take_polygon_id();
    // Makes later region ids greater than `id`.
    static void move_region_ids_past(int id);

    int getId() const { return m_id; }
    void setId(int id);
    QString getName() const { return m_name; }
    void setName(const QString &name);
    QColor getColor() const { return m_color; }
    void setColor(const QColor &color);
    // Whether a colour was chosen or set.
    bool hasColor() const { return m_color_chosen; }

    const QList<m_class> &selectedClasses() const { return m_classes; }
    // Ignored when the index is already there.
    void addClassToSelectedList(int index, int quality, int confidence);
    void removeClassFromSelectedList(int index);
    // -1 leaves a field unchanged.
    void updateClassDetails(int index, int quality, int confidence);

    // Adds the polygon with the next polygon id, painted in the region's colour; the id.
    int addPolygon(const QString &name, QGraphicsPolygonItem *item);
    // Forgets the polygon (the caller removes its item from the scene).
    void removePolygon(int id);
    m_polygon *getPolygon(int id);
    const QList<m_polygon> &polygons() const { return m_polygons; }
    // Every polygon gets `color` as its brush.
    void updatePolygonColors(const QColor &color);

    // Loads the edit controls from the region (before the dialog is shown).
    void load_controls();

  signals:
    void pointAdded(QPointF point);
    void polygonFinished(QVector<QPointF> points);

  private slots:
    void on_colorButton_clicked();
    void on_saveButton_clicked();
    void on_cancelButton_clicked();

  private:
    struct row_t {
        int index;
        QCheckBox *check;
        QSlider *quality;
        QSlider *confidence;
    };
    void paint_color_button(const QColor &color);

    Ui::RegionDialog *ui;
    std::shared_ptr<region_prompts> m_prompts;
    std::vector<row_t> m_rows;

    int m_id = 0;
    QString m_name;
    QColor m_color;
    bool m_color_chosen = false;
    // The colour picked in the dialog, taken on Save.
    QColor m_edit_color;
    bool m_edit_color_chosen = false;
    QList<m_class> m_classes;
    QList<m_polygon> m_polygons;
};
