/*
 * Loads optional logo and name files from the working directory, shows whichever were found on two
 * labels, and registers the compiled-in resources once per process.
 */
#include "branding.h"

#include <QFile>
#include <QLabel>

Branding read_branding() {
    Branding b;
    if (QFile::exists("app_logo.png"))
        b.logo = QPixmap("app_logo.png");
    QFile name("app_name.txt");
    if (name.open(QIODevice::ReadOnly))
        b.name = QString::fromUtf8(name.readAll());
    return b;
}

void show_branding(const Branding &branding, QLabel *logo, QLabel *name) {
    if (branding.logo) {
        logo->setStyleSheet(QString());
        logo->setPixmap(*branding.logo);
    }
    if (branding.name)
        name->setText(*branding.name);
}

// Q_INIT_RESOURCE declares a function, so it cannot be used inside a namespace.
static void init_resources_once() {
    Q_INIT_RESOURCE(player);
}

void init_player_resources() {
    // A function-local static is initialized only once, even with concurrent first callers, so
    // later calls skip registration.
    static const bool done = (init_resources_once(), true);
    (void)done;
}
