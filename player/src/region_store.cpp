/*
 * Converts region definitions between JSON text and plain records, and saves them to disk. Reading
 * walks the top-level "regions" array, then each region's classes and polygons. Small member
 * readers log a bad value and skip it rather than fail, so one bad entry does not lose the rest.
 * Writing builds the same shape back from the records. Saving keeps the JSON and a PNG copy of the
 * image under one name in one directory. The JSON goes through QSaveFile, so an existing file is
 * only replaced once every step has succeeded.
 */
#include "region_store.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QRegularExpression>
#include <QSaveFile>
#include <QStandardPaths>

#include <algorithm>
#include <cmath>

namespace {

// Example: 0 becomes 10, 150 becomes 100, and 55 stays 55.
int clamp_value(int v) {
    return std::min(kRegionValueMax, std::max(kRegionValueMin, v));
}

// An integer member; false (and a log line) when it is missing or not a whole number.
bool int_member(const QJsonObject &o, const char *key, int *out, QStringList *log,
                const QString &where) {
    const QJsonValue v = o.value(key);
    // The NaN default means a missing member fails the finite test as well.
    const double d = v.toDouble(std::nan(""));
    // JSON numbers are doubles, so a whole number equals its floor: 7.0 is accepted and 3.5 is
    // rejected. The bound keeps the cast below within int range, so 1e10 is rejected too.
    if (!v.isDouble() || !std::isfinite(d) || d != std::floor(d) || std::fabs(d) > 2147483647.0) {
        log->append(QString("%1: \"%2\" is not an integer").arg(where, key));
        return false;
    }
    *out = (int)d;
    return true;
}

bool string_member(const QJsonObject &o, const char *key, QString *out, QStringList *log,
                   const QString &where) {
    const QJsonValue v = o.value(key);
    if (!v.isString()) {
        log->append(QString("%1: \"%2\" is not a string").arg(where, key));
        return false;
    }
    *out = v.toString();
    return true;
}

void read_classes(const QJsonObject &r, region_rec_t *reg, QStringList *log, const QString &where) {
    // A missing or non-array member gives an empty array, so the region gets no classes and
    // nothing is logged.
    const QJsonArray classes = r.value("classes").toArray();
    for (int i = 0; i < classes.size(); i++) {
        const QString at = QString("%1 class %2").arg(where).arg(i);
        if (!classes[i].isObject()) {
            log->append(at + ": not an object");
            continue;
        }
        const QJsonObject c = classes[i].toObject();
        region_class_rec_t rec;
        // The || chain stops at the first bad member, so only that member is logged and the class
        // is dropped.
        if (!int_member(c, "index", &rec.index, log, at) ||
            !int_member(c, "quality", &rec.quality, log, at) ||
            !int_member(c, "confidence", &rec.confidence, log, at))
            continue;
        // Compared against the classes already kept, so the first entry for an index wins and
        // later ones are logged.
        const bool listed =
            std::any_of(reg->classes.begin(), reg->classes.end(),
                        [&](const region_class_rec_t &k) { return k.index == rec.index; });
        if (listed) {
            log->append(at + ": class listed twice");
            continue;
        }
        // Out-of-range values are corrected here, not rejected.
        rec.quality = clamp_value(rec.quality);
        rec.confidence = clamp_value(rec.confidence);
        reg->classes.push_back(rec);
    }
}

bool point_of(const QJsonValue &v, QSize image, QPointF *out) {
    const QJsonArray a = v.toArray();
    // Only [x, y] made of two JSON numbers passes: [1, 2, 3] and ["1", 2] fail.
    if (!v.isArray() || a.size() != 2 || !a[0].isDouble() || !a[1].isDouble())
        return false;
    const double x = a[0].toDouble(), y = a[1].toDouble();
    if (!std::isfinite(x) || !std::isfinite(y))
        return false;
    // The bounds include the width and height. In a 640x480 image, (640, 480) is kept and (641, 0)
    // is dropped. An empty size turns the check off.
    if (!image.isEmpty() && (x < 0 || y < 0 || x > image.width() || y > image.height()))
        return false;
    *out = QPointF(x, y);
    return true;
}

void read_polygons(const QJsonObject &r, QSize image, region_rec_t *reg, QStringList *log,
                   const QString &where) {
    const QJsonArray polygons = r.value("polygons").toArray();
    for (int i = 0; i < polygons.size(); i++) {
        const QString at = QString("%1 polygon %2").arg(where).arg(i);
        if (!polygons[i].isObject()) {
            log->append(at + ": not an object");
            continue;
        }
        const QJsonObject p = polygons[i].toObject();
        region_polygon_rec_t rec;
        // Taken from the owning region; the polygon's own "region_id" member is never read.
        rec.region_id = reg->id;
        // The results are not checked: a bad polygon_id or name is logged and the default, 0 or
        // empty, stays.
        int_member(p, "polygon_id", &rec.polygon_id, log, at);
        string_member(p, "name", &rec.name, log, at);
        // Each bad point is logged and dropped on its own, and the polygon keeps the rest.
        for (const QJsonValue &v : p.value("points").toArray()) {
            QPointF pt;
            if (point_of(v, image, &pt))
                rec.points.append(pt);
            else
                log->append(at + ": Warning: Point array is invalid!");
        }
        // Only a polygon with no valid point at all is dropped; a single point is enough to keep
        // it.
        if (rec.points.isEmpty()) {
            log->append(at + ": Skipping empty polygon!");
            continue;
        }
        reg->polygons.push_back(rec);
    }
}

QJsonObject region_json(const region_rec_t &r) {
    QJsonArray classes, polygons;
    for (const region_class_rec_t &c : r.classes)
        classes.append(
            QJsonObject{{"index", c.index}, {"quality", c.quality}, {"confidence", c.confidence}});
    for (const region_polygon_rec_t &p : r.polygons) {
        QJsonArray points;
        for (const QPointF &pt : p.points)
            points.append(QJsonArray{pt.x(), pt.y()});
        // region_id comes from the enclosing region, so it matches the region that holds the
        // polygon.
        polygons.append(QJsonObject{{"polygon_id", p.polygon_id},
                                    {"region_id", r.id},
                                    {"name", p.name},
                                    {"points", points}});
    }
    return QJsonObject{{"id", r.id},
                       {"name", r.name},
                       {"color", r.color},
                       {"classes", classes},
                       {"polygons", polygons}};
}

} // namespace

bool read_region_definitions(const QByteArray &json, QSize image, std::vector<region_rec_t> *out,
                             QStringList *log) {
    // Cleared first so that each failure return leaves out empty.
    out->clear();
    QJsonParseError err;
    const QJsonDocument doc = QJsonDocument::fromJson(json, &err);
    if (err.error != QJsonParseError::NoError) {
        log->append("JSON parse error: " + err.errorString());
        return false;
    }
    // A root that is not an object and a "regions" member that is missing or not an array both
    // fail the whole read.
    if (!doc.isObject() || !doc.object().value("regions").isArray()) {
        log->append("no \"regions\" array");
        return false;
    }
    const QJsonArray regions = doc.object().value("regions").toArray();
    for (int i = 0; i < regions.size(); i++) {
        const QString at = QString("region %1").arg(i);
        if (!regions[i].isObject()) {
            log->append(at + ": not an object");
            continue;
        }
        const QJsonObject r = regions[i].toObject();
        region_rec_t reg;
        // A region without a valid integer id is skipped entirely; name and color fall back to
        // empty when they are bad.
        if (!int_member(r, "id", &reg.id, log, at))
            continue;
        string_member(r, "name", &reg.name, log, at);
        string_member(r, "color", &reg.color, log, at);
        read_classes(r, &reg, log, at);
        read_polygons(r, image, &reg, log, at);
        out->push_back(std::move(reg));
    }
    return true;
}

QByteArray write_region_definitions(const std::vector<region_rec_t> &regions) {
    QJsonArray list;
    for (const region_rec_t &r : regions)
        list.append(region_json(r));
    return QJsonDocument(QJsonObject{{"regions", list}}).toJson(QJsonDocument::Indented);
}

QString clean_definition_name(const QString &name) {
    QString out = name;
    // Each disallowed character is replaced on its own, so "my region.v2" becomes "my_region_v2".
    out.replace(QRegularExpression("[^a-zA-Z0-9_-]"), "_");
    return out;
}

QString default_definition_name(const QDateTime &t) {
    return t.toString("'D'ddMMyyyy'_T'hhmm");
}

QString retry_definition_name(const QDateTime &t) {
    return t.toString("ddMMyyyy_hhmm");
}

QString regions_directory() {
    return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) + "/AiEnc_regions";
}

bool definition_exists(const QString &dir, const QString &name) {
    const QDir d(dir);
    // Either file counts, since a save writes both under the same name.
    return QFileInfo::exists(d.filePath(name + ".json")) ||
           QFileInfo::exists(d.filePath(name + ".png"));
}

bool save_region_definitions(const QString &dir, const QString &name, const QString &image_path,
                             const std::vector<region_rec_t> &regions, QString *error) {
    // Checked before the directory or any file is created, so a refused save leaves nothing
    // behind.
    if (image_path.isEmpty() || !QFileInfo::exists(image_path)) {
        *error = "no image";
        return false;
    }
    const QDir d(dir);
    if (!d.exists() && !QDir().mkpath(dir)) {
        *error = "cannot create " + dir;
        return false;
    }
    // QSaveFile writes to a temporary file and replaces NAME.json only on commit, so an earlier
    // definition survives any failure below.
    QSaveFile file(d.filePath(name + ".json"));
    if (!file.open(QIODevice::WriteOnly)) {
        *error = "Couldn't open save file: " + file.fileName();
        return false;
    }
    const QString png = d.filePath(name + ".png");
    // An existing PNG is kept, not overwritten, so saving again under one name keeps the first
    // image.
    if (!QFileInfo::exists(png) && !QFile::copy(image_path, png)) {
        // Drops the temporary file, so this failure leaves no new JSON.
        file.cancelWriting();
        *error = "cannot copy the image to " + png;
        return false;
    }
    const QByteArray text = write_region_definitions(regions);
    // A short write and a failed commit both end without replacing the JSON; a PNG copied above
    // stays.
    if (file.write(text) != text.size() || !file.commit()) {
        *error = "Failed to save regions to " + file.fileName();
        return false;
    }
    return true;
}
