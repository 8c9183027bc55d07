#include "snapshot.h"

#include <QDir>
#include <QFileInfo>
#include <QImage>
#include <QImageWriter>

#include <vector>

QString snapshot_file_name(const QDateTime &when) {
    return "snapshot_" + when.toString("yyyy-MM-dd_hh-mm-ss-zzz") + ".png";
}

namespace {

// The picture as an RGBA image; a null image with *why set when there is none.
QImage grab_picture(quorvex_snapshot_t grab, quorvex_handle_t h, QString *why) {
    if (!grab) {
        *why = "this engine cannot take snapshots";
        return QImage();
    }
    if (!h) {
        *why = "no video";
        return QImage();
    }
    int w = 0, hgt = 0;
    int rc = grab(h, &w, &hgt, nullptr, 0);
    // The size can change between the two calls: ask again with the new size, a few times.
    for (int tries = 0; rc == -2 && tries < 3; tries++) {
        QImage image(w, hgt, QImage::Format_RGBA8888);
        if (image.isNull() || image.bytesPerLine() != w * 4) {
            *why = QString("no memory for a %1x%2 picture").arg(w).arg(hgt);
            return QImage();
        }
        rc = grab(h, &w, &hgt, image.bits(), (int)image.sizeInBytes());
        if (rc > 0)
            return image;
    }
    *why = rc == 0 ? "no picture has been shown yet" : "the picture could not be converted";
    return QImage();
}

// A free name in the folder: base.png, else base_1.png, base_2.png, ...
QString free_path(const QDir &dir, const QString &name) {
    QString base = QFileInfo(name).completeBaseName();
    QString path = dir.filePath(name);
    for (int i = 1; QFileInfo::exists(path) && i < 1000; i++)
        path = dir.filePath(QString("%1_%2.png").arg(base).arg(i));
    return path;
}

} // namespace

bool save_snapshot(quorvex_snapshot_t grab, quorvex_handle_t h, const QString &folder,
                   const QDateTime &when, QString *path, QString *why) {
    QImage image = grab_picture(grab, h, why);
    if (image.isNull())
        return false;
    if (folder.isEmpty()) {
        *why = "no snapshot folder is set";
        return false;
    }
    QDir dir(folder);
    if (!dir.exists() && !dir.mkpath(".")) {
        *why = "the folder " + folder + " cannot be made";
        return false;
    }
    QString target = free_path(dir, snapshot_file_name(when));
    QImageWriter writer(target, "png");
    if (!writer.write(image)) {
        *why = "cannot write " + target + ": " + writer.errorString();
        QFile::remove(target); // a part-written picture is no picture
        return false;
    }
    *path = target;
    return true;
}
