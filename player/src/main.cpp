// Program entry of the player: prepares Qt, binds the engine library at run time, shows the
// main window and applies the command line.
#include <QApplication>

#include "loadlib.h"
#include "mainwindow.h"

// The engine's loader; never destroyed, so the library stays loaded until the process ends.
// Not static: the pointer stays in the program's data, where the leak checker finds it.
LoadLib *g_engine_loader = nullptr;

int main(int argc, char *argv[]) {
    // Before the application object exists, so that Qt scales for high-density screens.
    qputenv("QT_AUTO_SCREEN_SCALE_FACTOR", "1");
    QApplication app(argc, argv);

    g_engine_loader = new LoadLib("libquorvex64.so");
    if (g_engine_loader->IsLoaded()) {
        auto get_handle = (quorvex_get_handle_t)g_engine_loader->GetApiPtr("quorvex_get_handle");
        if (get_handle)
            m_quorvex = get_handle();
        g_quorvex_snapshot = (quorvex_snapshot_t)g_engine_loader->GetApiPtr("quorvex_snapshot_cs");
        g_quorvex_get_record_file =
            (quorvex_get_record_file_t)g_engine_loader->GetApiPtr("quorvex_get_record_file_cs");
        g_quorvex_set_multicast_source = (quorvex_set_multicast_source_t)g_engine_loader->GetApiPtr(
            "quorvex_set_multicast_source_cs");
    }
    if (m_quorvex) {
        int version = 0;
        m_quorvex->Quorvex_get_dll_ver(&version);
    }

    MainWindow w;
    w.show();
    w.start_command_line(argc, argv);
    return app.exec();
}
