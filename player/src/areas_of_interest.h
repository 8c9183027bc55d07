// The areas-of-interest editor: regions with their classes and polygons drawn on a still image
// of the camera view, saved as definition files beside a copy of the image, loaded again, and
// uploaded to the AI encoder board.
#pragma once

#include "ai_encoder_api.h"
#include "region_dialog.h"
#include "region_store.h"

#include <QDateTime>
#include <QList>
#include <QMetaObject>
#include <QPainterPath>
#include <QPointF>
#include <QPointer>
#include <QString>
#include <QVector>
#include <QWidget>

#include <functional>
#include <memory>
#include <vector>

class QGraphicsScene;
class QGraphicsPathItem;
class QGraphicsRectItem;
class QGraphicsPixmapItem;
class QGraphicsView;

namespace Ui {
class areas_of_interest;
}

class areas_of_interest : public QWidget {
    Q_OBJECT
  public:
    // classes: the current model's classes; api: the dialog's board client (may be null);
    // getmux: the stream number for uploads.
    areas_of_interest(const QList<class_dtat_t> &classes, Ai_encoder_api *api,
                      std::function<int()> getmux, QWidget *parent = nullptr);
    ~areas_of_interest() override;

    // The class list offered to regions made from now on.
    void setClassList(const QList<class_dtat_t> &classes);

    // Replace the prompts (tests answer them) and the clock that names unnamed definitions.
    void set_prompts(std::shared_ptr<region_prompts> prompts);
    void set_clock(std::function<QDateTime()> clock);

    QGraphicsView *view() const;
    QGraphicsScene *scene() const { return m_scene; }
    const QList<RegionDialog *> &regions() const { return m_regions; }
    bool drawing() const { return m_drawing; }
    QString definitionName() const { return m_def_name; }
    QString imagePath() const { return m_image_path; }
    // The regions as records, each polygon with its region's current id.
    std::vector<region_rec_t> region_records() const;

    // Loads an image as "Upload Image" does after its chooser.
    bool loadImage(const QString &path);
    // Reads a definition file into the region list (the image must be loaded).
    bool loadDefinition(const QString &json_path);

  signals:
    void polygonFinished();
    void scenePointAdded(QPointF point);

  protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;

  private slots:
    void on_addRegionButton_clicked();
    void on_setToStreamButton_clicked();
    void on_unsetToStreamButton_clicked();
    void on_uploadImageButton_clicked();
    void on_loadDefinitionButton_clicked();
    void on_deleteFileButton_clicked();
    void on_refreshFilesButton_clicked();
    void on_saveAllButton_clicked();

  private:
    void scene_click(const QPointF &p);
    void enter_pressed();
    void start_polygon(RegionDialog *region);
    void complete_polygon(RegionDialog *region, const QString &name);
    // Removes the unfinished path, its dots and the pending completion.
    void cancel_drawing();
    void delete_region(RegionDialog *region);
    void clear_regions();
    void delete_polygon(RegionDialog *region, int polygon_id);
    void highlight_polygon(RegionDialog *region, int polygon_id);
    void rebuild_region_list();
    // Fills the image list; `empty_title`/`empty_text` are shown when there is nothing.
    void refresh_image_list(const QString &empty_title, const QString &empty_text);
    QGraphicsPolygonItem *make_polygon_item(const QPolygonF &polygon, const QColor &color);
    RegionDialog *new_region();
    void fit_image();
    QString ask_name(const QString &title, const QString &label);

    Ui::areas_of_interest *ui;
    QGraphicsScene *m_scene;
    QGraphicsPixmapItem *m_image = nullptr;
    QList<class_dtat_t> m_classes;
    Ai_encoder_api *m_api;
    std::function<int()> m_getmux;
    std::shared_ptr<region_prompts> m_prompts;
    std::function<QDateTime()> m_clock;

    QList<RegionDialog *> m_regions;
    QString m_image_path;
    QString m_def_name;

    bool m_drawing = false;
    QGraphicsPathItem *m_path_item = nullptr;
    QPainterPath m_path;
    QVector<QPointF> m_points;
    QList<QGraphicsRectItem *> m_dots;
    QMetaObject::Connection m_pending;
    RegionDialog *m_pending_region = nullptr;
};
