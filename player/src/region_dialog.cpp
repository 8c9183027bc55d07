/*
 * Implements the region editor's dialog and the prompts it asks through. region_prompts hands each
 * prompt to the matching Qt modal dialog. RegionDialog builds one table row per model class: a
 * checkbox and two sliders that run from 10 to 100. It also keeps the region's name, colour,
 * selected classes and polygons. load_controls copies the stored region into the controls. The
 * colour button works on a separate edit colour, and only Save copies the edits back, takes a
 * fresh region id and recolours the polygons.
 */
#include "region_dialog.h"

#include "ui_region_dialog.h"

#include <QBrush>
#include <QCheckBox>
#include <QColorDialog>
#include <QFileDialog>
#include <QGraphicsPolygonItem>
#include <QHeaderView>
#include <QInputDialog>
#include <QMessageBox>
#include <QSlider>

#include <algorithm>

void region_prompts::warning(QWidget *parent, const QString &title, const QString &text) {
    QMessageBox::warning(parent, title, text);
}

void region_prompts::information(QWidget *parent, const QString &title, const QString &text) {
    QMessageBox::information(parent, title, text);
}

void region_prompts::critical(QWidget *parent, const QString &title, const QString &text) {
    QMessageBox::critical(parent, title, text);
}

bool region_prompts::question(QWidget *parent, const QString &title, const QString &text) {
    return QMessageBox::question(parent, title, text, QMessageBox::Yes | QMessageBox::No) ==
           QMessageBox::Yes;
}

bool region_prompts::get_text(QWidget *parent, const QString &title, const QString &label,
                              QString *text) {
    // ok stays false when the dialog is dismissed; *text is written either way, so callers must
    // test the return value.
    bool ok = false;
    *text = QInputDialog::getText(parent, title, label, QLineEdit::Normal, QString(), &ok);
    return ok;
}

QString region_prompts::open_image(QWidget *parent, const QString &caption, const QString &filter) {
    return QFileDialog::getOpenFileName(parent, caption, QString(), filter);
}

QColor region_prompts::choose_color(QWidget *parent, const QColor &initial) {
    // An invalid initial colour, such as a region that has none, opens the chooser on white.
    return QColorDialog::getColor(initial.isValid() ? initial : QColor(Qt::white), parent);
}

namespace {

// Shared by every RegionDialog in the process; nothing here resets them.
int g_next_region_id = 0;
int g_next_polygon_id = 0;

// Clamps into the sliders' range, so 5 becomes 10 and 250 becomes 100.
int percent(int v) {
    return std::min(100, std::max(10, v));
}

QSlider *percent_slider(int value, QWidget *parent) {
    auto *s = new QSlider(Qt::Horizontal, parent);
    s->setRange(10, 100);
    s->setTickInterval(10);
    s->setTickPosition(QSlider::TicksBelow);
    // Set after setRange, so the value is not bounded by QSlider's default 0–99 range.
    s->setValue(percent(value));
    return s;
}

} // namespace

int RegionDialog::take_region_id() {
    // Post-increment: the first call returns 0, the next 1, and so on.
    return g_next_region_id++;
}

int RegionDialog::take_polygon_id() {
    return g_next_polygon_id++;
}

void RegionDialog::move_region_ids_past(int id) {
    // Only moves the counter forward. With the counter at 5, id 3 changes nothing and id 7 makes
    // the next id 8. INT32_MAX is skipped because id + 1 would overflow.
    if (id < INT32_MAX && g_next_region_id <= id)
        g_next_region_id = id + 1;
}

RegionDialog::RegionDialog(const QList<class_dtat_t> &classes,
                           std::shared_ptr<region_prompts> prompts, QWidget *parent)
    : QDialog(parent), ui(new Ui::RegionDialog),
      m_prompts(prompts ? std::move(prompts) : std::make_shared<region_prompts>()) {
    ui->setupUi(this);
    setFixedSize(500, 700);
    QTableWidget *table = ui->classTable;
    table->setColumnCount(3);
    table->setHorizontalHeaderLabels({"Class", "Quality", "Confidence"});
    table->horizontalHeader()->setSectionResizeMode(QHeaderView::Stretch);
    // Rows follow the order of classes, but row_t keeps the model's class_index, so selections are
    // matched by index and not by row.
    table->setRowCount(classes.size());
    for (int r = 0; r < classes.size(); r++) {
        const class_dtat_t &c = classes[r];
        row_t row;
        row.index = c.class_index;
        // Widgets are parented to the table, which deletes them; m_rows only holds raw pointers to
        // them.
        row.check = new QCheckBox(c.class_name, table);
        row.quality = percent_slider(c.qaulity, table);
        row.confidence = percent_slider(c.confidence, table);
        table->setCellWidget(r, 0, row.check);
        table->setCellWidget(r, 1, row.quality);
        table->setCellWidget(r, 2, row.confidence);
        m_rows.push_back(row);
    }
}

RegionDialog::~RegionDialog() {
    delete ui;
}

void RegionDialog::setId(int id) {
    // Each polygon carries a copy of the region id, so changing the id rewrites them all to keep
    // them in step.
    m_id = id;
    for (m_polygon &p : m_polygons)
        p.region_id = id;
}

void RegionDialog::setName(const QString &name) {
    m_name = name;
    ui->nameEdit->setText(name);
}

void RegionDialog::setColor(const QColor &color) {
    // Also sets the edit colour, so a Save that follows without a pick keeps this colour and
    // passes the colour check.
    m_color = color;
    m_color_chosen = true;
    m_edit_color = color;
    m_edit_color_chosen = true;
    paint_color_button(color);
}

void RegionDialog::addClassToSelectedList(int index, int quality, int confidence) {
    // The first entry for an index wins: a repeated add drops its values instead of merging them.
    for (const m_class &c : m_classes)
        if (c.index == index)
            return;
    m_classes.append({index, quality, confidence});
}

void RegionDialog::removeClassFromSelectedList(int index) {
    for (int i = 0; i < m_classes.size(); i++)
        if (m_classes[i].index == index) {
            m_classes.removeAt(i);
            return;
        }
}

void RegionDialog::updateClassDetails(int index, int quality, int confidence) {
    for (m_class &c : m_classes)
        if (c.index == index) {
            // -1 means keep; any other value is stored as given, without clamping.
            if (quality != -1)
                c.quality = quality;
            if (confidence != -1)
                c.confidence = confidence;
            return;
        }
}

int RegionDialog::addPolygon(const QString &name, QGraphicsPolygonItem *item) {
    m_polygon p;
    // Polygon ids come from the global counter, so they differ across regions. region_id is the
    // current m_id until a later setId rewrites it.
    p.id = take_polygon_id();
    p.region_id = m_id;
    p.name = name;
    p.graphic_item = item;
    // Without a valid region colour the item's brush stays as it is; Save recolours every item
    // later.
    if (item && m_color.isValid())
        item->setBrush(QBrush(m_color));
    m_polygons.append(p);
    return p.id;
}

void RegionDialog::removePolygon(int id) {
    for (int i = 0; i < m_polygons.size(); i++)
        if (m_polygons[i].id == id) {
            // Only the record is dropped; the graphics item is neither removed nor deleted here.
            m_polygons.removeAt(i);
            return;
        }
}

m_polygon *RegionDialog::getPolygon(int id) {
    // The pointer points into m_polygons and is only good until the list next changes.
    for (m_polygon &p : m_polygons)
        if (p.id == id)
            return &p;
    return nullptr;
}

void RegionDialog::updatePolygonColors(const QColor &color) {
    for (m_polygon &p : m_polygons)
        if (p.graphic_item)
            p.graphic_item->setBrush(QBrush(color));
}

void RegionDialog::load_controls() {
    ui->nameEdit->setText(m_name);
    // Resets the pending colour, so a pick from a cancelled session does not carry over.
    m_edit_color = m_color;
    m_edit_color_chosen = m_color_chosen;
    paint_color_button(m_color);
    for (const row_t &row : m_rows) {
        const auto it = std::find_if(m_classes.begin(), m_classes.end(),
                                     [&](const m_class &c) { return c.index == row.index; });
        // Unselected classes are unchecked but keep their sliders' last positions.
        row.check->setChecked(it != m_classes.end());
        if (it != m_classes.end()) {
            row.quality->setValue(percent(it->quality));
            row.confidence->setValue(percent(it->confidence));
        }
    }
}

void RegionDialog::paint_color_button(const QColor &color) {
    // An invalid colour clears the style sheet, giving the plain button look.
    ui->colorButton->setStyleSheet(
        color.isValid() ? QString("background-color: %1;").arg(color.name()) : QString());
}

void RegionDialog::on_colorButton_clicked() {
    const QColor c = m_prompts->choose_color(this, m_edit_color);
    if (!c.isValid())
        return;
    m_edit_color = c;
    m_edit_color_chosen = true;
    paint_color_button(c);
}

void RegionDialog::on_saveButton_clicked() {
    const QString name = ui->nameEdit->text().trimmed();
    // Both checks run before anything is stored, so a refused Save leaves the region and its id
    // untouched.
    if (name.isEmpty()) {
        m_prompts->warning(this, "Warning", "Please enter a name for the region.");
        return;
    }
    if (!m_edit_color_chosen) {
        m_prompts->warning(this, "Warning", "Please choose color for the region.");
        return;
    }
    m_name = name;
    m_color = m_edit_color;
    m_color_chosen = true;
    // The ticked rows; classes that are not in the current model stay as they were.
    for (const row_t &row : m_rows) {
        if (row.check->isChecked()) {
            addClassToSelectedList(row.index, row.quality->value(), row.confidence->value());
            // addClassToSelectedList ignores classes already selected, so this update is what
            // carries changed slider values onto them.
            updateClassDetails(row.index, row.quality->value(), row.confidence->value());
        } else {
            removeClassFromSelectedList(row.index);
        }
    }
    // Every successful Save takes a new id, even when an existing region is edited.
    setId(take_region_id());
    updatePolygonColors(m_color);
    accept();
}

void RegionDialog::on_cancelButton_clicked() {
    reject();
}
