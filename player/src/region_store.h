// Region definitions on disk: the JSON file of the areas-of-interest editor (regions with their
// classes and polygons, drawn on a still image saved beside it as PNG), its names and its
// directory. Plain records in and out; the editor turns them into regions and scene items.
#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QPointF>
#include <QSize>
#include <QString>
#include <QStringList>
#include <QVector>

#include <vector>

struct region_class_rec_t {
    int index = 0; // class index of the model
    int quality = 10;
    int confidence = 10;
};

struct region_polygon_rec_t {
    int polygon_id = 0;
    int region_id = 0;
    QString name;
    QVector<QPointF> points; // image pixels; closed (the first point repeated at the end)
};

struct region_rec_t {
    int id = 0;
    QString name;
    QString color; // "#rrggbb"
    std::vector<region_class_rec_t> classes;
    std::vector<region_polygon_rec_t> polygons;
};

// Quality and confidence lie in 10-100.
constexpr int kRegionValueMin = 10, kRegionValueMax = 100;

// Reads a definition file. Members of the wrong type are skipped and logged (into `log`, one
// line each); a class listed twice keeps its first entry; quality and confidence are clamped to
// 10-100; a point must be an array of exactly two finite numbers inside the image (0 <= x <= w,
// 0 <= y <= h; any point when `image` is empty), else it is skipped; a polygon left without
// points is skipped. False, with `out` emptied, when the text is not a JSON object with a
// "regions" array.
bool read_region_definitions(const QByteArray &json, QSize image, std::vector<region_rec_t> *out,
                             QStringList *log);

// The file's text, indented. Each polygon is written with the id of the region that holds it.
QByteArray write_region_definitions(const std::vector<region_rec_t> &regions);

// Every character outside [a-zA-Z0-9_-] becomes "_".
QString clean_definition_name(const QString &name);
// The name when none was given: "D" ddMMyyyy "_T" hhmm (D07032024_T1405).
QString default_definition_name(const QDateTime &t);
// The name when a new one was asked for and none was given: ddMMyyyy_hhmm.
QString retry_definition_name(const QDateTime &t);

// Where definitions live: the application's data location + "/AiEnc_regions" (not created).
QString regions_directory();
// True when NAME.json or NAME.png exists in `dir`.
bool definition_exists(const QString &dir, const QString &name);

// Writes NAME.json in `dir` (created when missing) through a save file, and copies the image to
// NAME.png unless that file exists. Refused (false, nothing written) without an image: the
// definition would never be listed. `error` says why it failed.
bool save_region_definitions(const QString &dir, const QString &name, const QString &image_path,
                             const std::vector<region_rec_t> &regions, QString *error);
