// Snapshots: the picture the engine showed last, at its decoded size, saved as PNG into the
// snapshot folder under a name made of the date and time.
//
//     QString path, why;
//     if (save_snapshot(g_quorvex_snapshot, m_VidDisp, folder, QDateTime::currentDateTime(),
//                       &path, &why))
//         statusBar()->showMessage("Snapshot saved to " + path);
//     else
//         statusBar()->showMessage("Snapshot not saved: " + why);
#pragma once

#include <QDateTime>
#include <QString>

#include "quorvexapi.h"

// "snapshot_YYYY-MM-DD_hh-mm-ss-zzz.png" of the given local time.
QString snapshot_file_name(const QDateTime &when);

// Takes the picture with `grab` (the engine's quorvex_snapshot_cs) from handle h and writes it to
// folder/snapshot_file_name(when); the folder is made when missing, and a name already taken gets
// "_1", "_2", ... True with *path set on success; false with *why saying what went wrong: no
// engine support, no picture yet, a folder that cannot be made, or the writer's own reason.
bool save_snapshot(quorvex_snapshot_t grab, quorvex_handle_t h, const QString &folder,
                   const QDateTime &when, QString *path, QString *why);
