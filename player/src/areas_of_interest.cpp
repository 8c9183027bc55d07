/*
 * Implements a window that loads an image into a graphics scene, lets the user define named
 * regions (each a RegionDialog with a color, selected classes and click-drawn polygons), and
 * saves, reloads or deletes those definitions as PNG/JSON pairs in regions_directory(). Mouse
 * clicks on the view's viewport add points to an in-progress polygon, and Enter emits
 * polygonFinished, which a single pending connection routes to complete_polygon for the region
 * that started it. The region list panel is rebuilt from m_regions after every change, and its
 * buttons capture region pointers and polygon ids rather than list indices. region_records() is
 * the shared snapshot used both for saving to disk and for sending region and polygon definitions
 * to the encoder API. Dialogs and the clock go through m_prompts and m_clock, which can be swapped
 * via set_prompts and set_clock.
 */
#include "areas_of_interest.h"

#include "ui_areas_of_interest.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGraphicsPathItem>
#include <QGraphicsPixmapItem>
#include <QGraphicsPolygonItem>
#include <QGraphicsRectItem>
#include <QGraphicsScene>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPen>
#include <QPixmap>
#include <QPushButton>
#include <QVBoxLayout>

#include <cmath>

namespace {

// Z order: the pixmap stays at the default 0, finished polygons sit at 1, and the drawing path and
// point dots sit at 2 so they show above existing polygons.
constexpr qreal kPolygonZ = 1;

// Solid black outline of the given width; width 2 is the normal look and 8 marks the highlighted
// polygon.
QPen outline_pen(qreal width) {
    return QPen(QBrush(Qt::black), width, Qt::SolidLine);
}

} // namespace

// Defaults give a working prompt set and a clock reading the current time; the empty title and
// text passed to refresh_image_list keep the first listing silent even when no files exist.
areas_of_interest::areas_of_interest(const QList<class_dtat_t> &classes, Ai_encoder_api *api,
                                     std::function<int()> getmux, QWidget *parent)
    : QWidget(parent, Qt::Window), ui(new Ui::areas_of_interest), m_classes(classes), m_api(api),
      m_getmux(std::move(getmux)), m_prompts(std::make_shared<region_prompts>()),
      m_clock([] { return QDateTime::currentDateTime(); }) {
    ui->setupUi(this);
    m_scene = new QGraphicsScene(this);
    ui->graphicsView->setScene(m_scene);
    // Both filters are needed: key presses arrive on the view itself, while mouse presses and
    // resizes arrive on its viewport.
    ui->graphicsView->installEventFilter(this);
    ui->graphicsView->viewport()->installEventFilter(this);
    refresh_image_list(QString(), QString());
    rebuild_region_list();
}

areas_of_interest::~areas_of_interest() {
    // The regions hold pointers to items of the scene: they go first.
    cancel_drawing();
    // Deleting the dialogs directly rather than via deleteLater, since the window is going away
    // now.
    qDeleteAll(m_regions);
    m_regions.clear();
    delete m_scene;
    m_scene = nullptr;
    delete ui;
}

void areas_of_interest::setClassList(const QList<class_dtat_t> &classes) {
    m_classes = classes;
}

void areas_of_interest::set_prompts(std::shared_ptr<region_prompts> prompts) {
    // A null pointer falls back to a fresh default instance, so m_prompts is never null.
    m_prompts = prompts ? std::move(prompts) : std::make_shared<region_prompts>();
}

void areas_of_interest::set_clock(std::function<QDateTime()> clock) {
    m_clock = std::move(clock);
}

QGraphicsView *areas_of_interest::view() const {
    return ui->graphicsView;
}

RegionDialog *areas_of_interest::new_region() {
    return new RegionDialog(m_classes, m_prompts, this);
}

// ---------------------------------------------------------------------------------------------
// Image and scene

bool areas_of_interest::loadImage(const QString &path) {
    // A path that cannot be read or decoded gives a null pixmap and leaves the current scene and
    // regions untouched.
    const QPixmap pixmap(path);
    if (pixmap.isNull()) {
        m_prompts->warning(this, "Error", "Failed to load the image.");
        return false;
    }
    // Regions delete their own polygon items first; scene clear then removes whatever remains,
    // including the old pixmap.
    clear_regions();
    m_scene->clear();
    m_image = m_scene->addPixmap(pixmap);
    m_image->setPos(0, 0);
    // The scene rect equals the image, so scene coordinates are image pixels and clicks outside it
    // are rejected in scene_click.
    m_scene->setSceneRect(QRectF(QPointF(0, 0), QSizeF(pixmap.size())));
    fit_image();
    m_image_path = path;
    // A new image drops the remembered definition name, so the next save asks for a name again.
    m_def_name.clear();
    rebuild_region_list();
    return true;
}

void areas_of_interest::fit_image() {
    if (m_image)
        ui->graphicsView->fitInView(m_scene->sceneRect(), Qt::KeepAspectRatio);
}

void areas_of_interest::on_uploadImageButton_clicked() {
    const QString path =
        m_prompts->open_image(this, "Open Image", "Images (*.png *.jpg *.jpeg *.bmp)");
    if (!path.isEmpty())
        loadImage(path);
}

bool areas_of_interest::eventFilter(QObject *watched, QEvent *event) {
    if (watched == ui->graphicsView->viewport()) {
        if (event->type() == QEvent::MouseButtonPress) {
            auto *me = static_cast<QMouseEvent *>(event);
            if (me->button() == Qt::LeftButton) {
                // Left presses are consumed here so the view does no default handling; the
                // viewport position is mapped into scene (image pixel) coordinates.
                scene_click(ui->graphicsView->mapToScene(me->pos()));
                return true;
            }
        } else if (event->type() == QEvent::Resize) {
            // Refitting on every viewport resize keeps the whole image visible with its aspect
            // ratio.
            fit_image();
        }
    } else if (watched == ui->graphicsView && event->type() == QEvent::KeyPress) {
        auto *ke = static_cast<QKeyEvent *>(event);
        if (ke->key() == Qt::Key_Return || ke->key() == Qt::Key_Enter) {
            enter_pressed();
            return true;
        }
    }
    // Everything not handled above, including right clicks and other keys, falls through to
    // default filtering.
    return QWidget::eventFilter(watched, event);
}

void areas_of_interest::keyPressEvent(QKeyEvent *event) {
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        enter_pressed();
        return;
    }
    QWidget::keyPressEvent(event);
}

// ---------------------------------------------------------------------------------------------
// Drawing

void areas_of_interest::scene_click(const QPointF &p) {
    if (!m_image) {
        qDebug() << "No image loaded!";
        return;
    }
    if (!m_scene->sceneRect().contains(p)) {
        qDebug() << "Click ignored - outside image bounds";
        return;
    }
    if (!m_drawing) {
        m_prompts->warning(this, "Drawing in Progress",
                           "Finish the current polygon before starting a new one.");
        return;
    }
    // The first point starts the subpath and later ones add straight segments, so the preview path
    // is the open outline of m_points.
    if (m_points.isEmpty())
        m_path.moveTo(p);
    else
        m_path.lineTo(p);
    m_points.append(p);
    if (m_path_item)
        m_path_item->setPath(m_path);
    // Each point also gets a 4x4 black square centred on it, e.g. a click at (10,20) covers (8,18)
    // to (12,22).
    QGraphicsRectItem *dot =
        m_scene->addRect(QRectF(p.x() - 2, p.y() - 2, 4, 4), QPen(Qt::NoPen), QBrush(Qt::black));
    dot->setZValue(kPolygonZ + 1);
    m_dots.append(dot);
    // Points are only added while m_drawing is true, which start_polygon sets and enter_pressed
    // clears.
    emit scenePointAdded(p);
}

void areas_of_interest::enter_pressed() {
    if (!m_drawing || !m_path_item)
        return;
    // Clearing m_drawing before the emit means complete_polygon sees drawing stopped and must set
    // it back if the polygon is rejected.
    m_drawing = false;
    emit polygonFinished();
}

void areas_of_interest::cancel_drawing() {
    // Dropping the pending connection stops a later polygonFinished from completing a polygon for
    // a stale region or name.
    if (m_pending)
        disconnect(m_pending);
    m_pending = QMetaObject::Connection();
    m_pending_region = nullptr;
    for (QGraphicsRectItem *dot : m_dots)
        delete dot;
    m_dots.clear();
    delete m_path_item;
    m_path_item = nullptr;
    m_path = QPainterPath();
    m_points.clear();
    m_drawing = false;
}

void areas_of_interest::start_polygon(RegionDialog *region) {
    QString name;
    // The name is asked before anything is touched, so cancelling or giving a blank name leaves
    // any current drawing as it is.
    const bool ok = m_prompts->get_text(this, "Add Polygon", "Enter polygon name:", &name);
    name = name.trimmed();
    if (!ok || name.isEmpty()) {
        m_prompts->warning(this, "Polygon Name", "Polygon creation canceled.");
        return;
    }
    // One completion pending at a time: a new polygon replaces the unfinished one.
    cancel_drawing();
    // Drawing still starts without an image, but scene_click will then ignore every click.
    if (!m_image)
        qDebug() << "No image loaded!";
    m_path_item = m_scene->addPath(QPainterPath(), outline_pen(2));
    m_path_item->setZValue(kPolygonZ + 1);
    m_drawing = true;
    m_pending_region = region;
    // The region pointer and trimmed name are captured now and used only when Enter finishes the
    // shape.
    m_pending = connect(this, &areas_of_interest::polygonFinished, this,
                        [this, region, name] { complete_polygon(region, name); });
}

QGraphicsPolygonItem *areas_of_interest::make_polygon_item(const QPolygonF &polygon,
                                                           const QColor &color) {
    QGraphicsPolygonItem *item = m_scene->addPolygon(polygon, outline_pen(2), QBrush(color));
    item->setZValue(kPolygonZ);
    return item;
}

void areas_of_interest::complete_polygon(RegionDialog *region, const QString &name) {
    // With fewer than three points nothing is built; drawing resumes and the pending connection
    // stays, so more clicks and another Enter can finish it.
    if (m_points.size() < 3) {
        // Too few points for a polygon: go on drawing.
        m_drawing = true;
        return;
    }
    m_path.closeSubpath();
    QPolygonF polygon(m_points);
    // Closes the ring explicitly, e.g. (0,0),(10,0),(10,10) becomes four points ending again at
    // (0,0).
    if (polygon.first() != polygon.last())
        polygon.append(polygon.first());
    // The filled item is created before cancel_drawing, which deletes only the preview path and
    // dots, not this new item.
    QGraphicsPolygonItem *item = make_polygon_item(polygon, region->getColor());
    cancel_drawing();
    region->addPolygon(name, item);
    rebuild_region_list();
}

// ---------------------------------------------------------------------------------------------
// Regions

void areas_of_interest::on_addRegionButton_clicked() {
    RegionDialog *dlg = new_region();
    dlg->load_controls();
    // A new dialog joins m_regions only once accepted; the contains check keeps a repeated accept
    // from adding it twice.
    connect(dlg, &QDialog::accepted, this, [this, dlg] {
        if (!m_regions.contains(dlg))
            m_regions.append(dlg);
        rebuild_region_list();
    });
    // Cancelling a dialog that was never accepted discards it; once listed, rejecting it (e.g.
    // after Edit) keeps it.
    connect(dlg, &QDialog::rejected, this, [this, dlg] {
        if (!m_regions.contains(dlg))
            dlg->deleteLater();
    });
    dlg->open();
}

void areas_of_interest::delete_region(RegionDialog *region) {
    // If this region owns the polygon being drawn, drawing is cancelled so the pending completion
    // cannot use the deleted dialog.
    if (m_pending_region == region)
        cancel_drawing();
    for (const m_polygon &p : region->polygons())
        delete p.graphic_item;
    m_regions.removeOne(region);
    region->hide();
    // deleteLater rather than delete, since this can run from a button click that belongs to the
    // region's own list entry.
    region->deleteLater();
    rebuild_region_list();
}

void areas_of_interest::clear_regions() {
    cancel_drawing();
    for (RegionDialog *region : m_regions) {
        for (const m_polygon &p : region->polygons())
            delete p.graphic_item;
        region->hide();
        region->deleteLater();
    }
    m_regions.clear();
}

void areas_of_interest::delete_polygon(RegionDialog *region, int polygon_id) {
    // The graphic item is deleted only if the id is found; removePolygon is then called either
    // way.
    if (m_polygon *p = region->getPolygon(polygon_id))
        delete p->graphic_item;
    region->removePolygon(polygon_id);
    rebuild_region_list();
}

void areas_of_interest::highlight_polygon(RegionDialog *region, int polygon_id) {
    for (RegionDialog *r : m_regions)
        for (const m_polygon &p : r->polygons())
            if (p.graphic_item)
                p.graphic_item->setPen(outline_pen(r == region && p.id == polygon_id ? 8 : 2));
}

void areas_of_interest::rebuild_region_list() {
    // The old list may hold the button being clicked: it goes later.
    if (QWidget *old = ui->regionScroll->takeWidget())
        old->deleteLater();
    auto *list = new QWidget;
    list->setObjectName("regionList");
    auto *layout = new QVBoxLayout(list);
    for (int i = 0; i < m_regions.size(); i++) {
        RegionDialog *region = m_regions[i];
        auto *box = new QWidget(list);
        // Object names use the position in m_regions, so they change when an earlier region is
        // deleted.
        box->setObjectName(QString("region_%1").arg(i));
        auto *v = new QVBoxLayout(box);
        v->addWidget(new QLabel(QString("Region: %1").arg(region->getName()), box));
        auto *buttons = new QHBoxLayout;
        auto *edit = new QPushButton("Edit Region", box);
        auto *del = new QPushButton("Delete Region", box);
        buttons->addWidget(edit);
        buttons->addWidget(del);
        v->addLayout(buttons);
        connect(edit, &QPushButton::clicked, this, [region] {
            region->load_controls();
            region->open();
        });
        // UniqueConnection keeps repeated rebuilds from stacking one more accepted connection per
        // region on every rebuild.
        connect(region, &QDialog::accepted, this, &areas_of_interest::rebuild_region_list,
                Qt::UniqueConnection);
        connect(del, &QPushButton::clicked, this, [this, region] { delete_region(region); });

        v->addWidget(new QLabel("Classes:", box));
        for (const m_class &c : region->selectedClasses())
            v->addWidget(new QLabel(QString("Class %1").arg(c.index), box));

        v->addWidget(new QLabel("Polygons:", box));
        for (const m_polygon &p : region->polygons()) {
            auto *row = new QHBoxLayout;
            auto *name = new QPushButton(p.name, box);
            name->setFlat(true);
            auto *remove = new QPushButton("Delete", box);
            row->addWidget(name);
            row->addWidget(remove);
            v->addLayout(row);
            // Polygon buttons capture the stable id rather than the row, so deleting one polygon
            // does not shift the others' targets.
            const int id = p.id;
            connect(name, &QPushButton::clicked, this,
                    [this, region, id] { highlight_polygon(region, id); });
            connect(remove, &QPushButton::clicked, this,
                    [this, region, id] { delete_polygon(region, id); });
        }
        auto *add = new QPushButton("Add Polygon", box);
        v->addWidget(add);
        connect(add, &QPushButton::clicked, this, [this, region] { start_polygon(region); });
        layout->addWidget(box);
    }
    // The trailing stretch keeps region boxes packed at the top of the scroll area.
    layout->addStretch(1);
    ui->regionScroll->setWidget(list);
}

// Builds plain records from the live dialogs, with the color as its name string and polygon points
// in scene coordinates.
std::vector<region_rec_t> areas_of_interest::region_records() const {
    std::vector<region_rec_t> out;
    for (const RegionDialog *region : m_regions) {
        region_rec_t r;
        r.id = region->getId();
        r.name = region->getName();
        r.color = region->getColor().name();
        for (const m_class &c : region->selectedClasses())
            r.classes.push_back({c.index, c.quality, c.confidence});
        for (const m_polygon &p : region->polygons()) {
            if (!p.graphic_item) {
                qDebug() << "Skipping polygon with null graphic_item!";
                continue;
            }
            region_polygon_rec_t rec;
            rec.polygon_id = p.id;
            rec.region_id = region->getId();
            rec.name = p.name;
            // Mapping through the item gives scene coordinates even if the item has been moved
            // from the origin.
            rec.points = p.graphic_item->mapToScene(p.graphic_item->polygon());
            r.polygons.push_back(rec);
        }
        out.push_back(std::move(r));
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
// Board

void areas_of_interest::on_setToStreamButton_clicked() {
    if (!m_api) {
        qDebug() << "No AI encoder client";
        return;
    }
    std::vector<ai_enc_region_t> regions;
    std::vector<ai_enc_polygon_t> polygons;
    for (const region_rec_t &r : region_records()) {
        ai_enc_region_t region;
        region.region_id = r.id;
        for (const region_class_rec_t &c : r.classes)
            region.classes.push_back({c.index, c.quality, c.confidence});
        regions.push_back(region);
        for (const region_polygon_rec_t &p : r.polygons) {
            ai_enc_polygon_t polygon;
            polygon.polygon_id = p.polygon_id;
            polygon.region_id = p.region_id;
            // Coordinates are truncated toward zero, e.g. (12.7, -0.5) becomes (12, 0).
            for (const QPointF &pt : p.points)
                polygon.points.push_back(
                    {(int32_t)std::trunc(pt.x()), (int32_t)std::trunc(pt.y())});
            polygons.push_back(polygon);
        }
    }
    // The mux value comes from the supplied callback, or 0 when none was given.
    const int mux = m_getmux ? m_getmux() : 0;
    // Regions and polygons are sent first; the update call with flag 1 then enables them for the
    // mux, while the unset button sends flag 0 for it.
    m_api->request_setRegDefToStream(regions);
    m_api->request_setPlygonsToStream(polygons);
    m_api->request_updateRegAndPolDefToStream(mux, 1);
}

void areas_of_interest::on_unsetToStreamButton_clicked() {
    if (!m_api) {
        qDebug() << "No AI encoder client";
        return;
    }
    m_api->request_updateRegAndPolDefToStream(m_getmux ? m_getmux() : 0, 0);
}

// ---------------------------------------------------------------------------------------------
// Files

QString areas_of_interest::ask_name(const QString &title, const QString &label) {
    // Returns an empty string on cancel as well as on blank input; callers treat both as "generate
    // a name".
    QString text;
    if (!m_prompts->get_text(this, title, label, &text))
        return QString();
    return text.trimmed();
}

void areas_of_interest::on_saveAllButton_clicked() {
    if (!m_image || m_image_path.isEmpty()) {
        // The definition would have no image beside it and would never be listed.
        m_prompts->warning(this, "Save Definitions", "Load an image before saving definitions.");
        return;
    }
    const QString dir = regions_directory();
    QDir().mkpath(dir);
    // A name remembered from an earlier save or load is reused without asking.
    QString name = m_def_name;
    if (name.isEmpty()) {
        name = ask_name("Save Definitions", "Enter file name:");
        if (name.isEmpty())
            name = default_definition_name(m_clock());
    }
    name = clean_definition_name(name);
    // The loop exits only once no definition exists under the cleaned name, so even a reused
    // remembered name leads to a prompt when its files are already on disk.
    while (definition_exists(dir, name)) {
        m_prompts->warning(this, "File Exists",
                           "A file with this name already exists. Please enter a new name.");
        name = ask_name("Save File", "Enter new file name:");
        if (name.isEmpty())
            name = retry_definition_name(m_clock());
        name = clean_definition_name(name);
    }
    m_def_name = name;
    QString error;
    const QString json = QDir(dir).filePath(name + ".json");
    if (save_region_definitions(dir, name, m_image_path, region_records(), &error))
        qDebug() << "Regions saved successfully to" << json;
    else
        qDebug() << "Failed to save regions to" << json << error;
    // The refresh is silent here because both strings are empty.
    refresh_image_list(QString(), QString());
}

void areas_of_interest::refresh_image_list(const QString &empty_title, const QString &empty_text) {
    ui->imageList->clear();
    // Only PNG files are listed, sorted by name; each is taken to have a JSON file with the same
    // base name.
    const QStringList files =
        QDir(regions_directory()).entryList({"*.png"}, QDir::Files, QDir::Name);
    ui->imageList->addItems(files);
    // A popup appears only when the list is empty and the caller supplied text.
    if (files.isEmpty() && !empty_text.isEmpty())
        m_prompts->information(this, empty_title, empty_text);
}

void areas_of_interest::on_refreshFilesButton_clicked() {
    refresh_image_list("No Files", "No saved image files found in the directory.");
}

void areas_of_interest::on_loadDefinitionButton_clicked() {
    QListWidgetItem *item = ui->imageList->currentItem();
    if (!item) {
        m_prompts->warning(this, "No Image Selected", "Please select an image.");
        return;
    }
    const QDir dir(regions_directory());
    const QString png = dir.filePath(item->text());
    // loadImage already clears the regions and the remembered name, so a missing JSON leaves the
    // image loaded with no regions.
    if (!loadImage(png))
        return;
    // completeBaseName strips only the last suffix, e.g. "a.b.png" pairs with "a.b.json".
    const QString json = dir.filePath(QFileInfo(png).completeBaseName() + ".json");
    if (!QFileInfo::exists(json)) {
        m_prompts->warning(this, "Missing JSON",
                           "No matching JSON file found for the selected image.");
        return;
    }
    if (loadDefinition(json))
        m_def_name = QFileInfo(png).completeBaseName();
}

bool areas_of_interest::loadDefinition(const QString &json_path) {
    QFile file(json_path);
    if (!file.open(QIODevice::ReadOnly)) {
        m_prompts->critical(this, "Error", "Failed to open JSON file.");
        return false;
    }
    std::vector<region_rec_t> records;
    QStringList log;
    // The current pixmap size is passed to the reader, or an empty size when no image is loaded.
    const QSize size = m_image ? m_image->pixmap().size() : QSize();
    const bool ok = read_region_definitions(file.readAll(), size, &records, &log);
    // Reader messages are printed even when parsing fails.
    for (const QString &line : log)
        qDebug().noquote() << line;
    // On a parse failure the existing regions are kept, since clearing happens only after success.
    if (!ok)
        return false;
    clear_regions();
    for (const region_rec_t &r : records) {
        RegionDialog *region = new_region();
        region->setId(r.id);
        // RegionDialog::move_region_ids_past receives each loaded id in turn.
        RegionDialog::move_region_ids_past(r.id);
        region->setName(r.name);
        region->setColor(QColor(r.color));
        for (const region_class_rec_t &c : r.classes)
            region->addClassToSelectedList(c.index, c.quality, c.confidence);
        for (const region_polygon_rec_t &p : r.polygons) {
            // Stored points are used directly as scene coordinates, matching what region_records
            // writes, with the item left at the origin.
            QPolygonF polygon(p.points);
            region->addPolygon(p.name, make_polygon_item(polygon, region->getColor()));
        }
        // Loaded dialogs skip the accepted and rejected hooks of the add button;
        // rebuild_region_list still connects their accepted signal.
        m_regions.append(region);
    }
    rebuild_region_list();
    return true;
}

void areas_of_interest::on_deleteFileButton_clicked() {
    QListWidgetItem *item = ui->imageList->currentItem();
    if (!item) {
        m_prompts->warning(this, "No File Selected", "Please select a file to delete.");
        return;
    }
    if (!m_prompts->question(
            this, "Confirm Deletion",
            "Are you sure you want to delete this file and its associated JSON file?"))
        return;
    const QDir dir(regions_directory());
    // The base name of the selected PNG names both files to remove.
    const QString base = QFileInfo(item->text()).completeBaseName();
    const bool png = QFile::remove(dir.filePath(base + ".png"));
    const bool json = QFile::remove(dir.filePath(base + ".json"));
    // Success needs both removals; if only one file existed, it is still gone and the warning is
    // shown anyway.
    if (png && json)
        m_prompts->information(this, "File Deleted", "File and JSON successfully deleted.");
    else
        m_prompts->warning(this, "Error", "Failed to delete file(s).");
    refresh_image_list("No Images", "No saved images found in the directory.");
}
