// The operator's branding: a logo and a product name that replace the player's own when the
// files "app_logo.png" and "app_name.txt" are found in the current working directory.
#pragma once

#include <QPixmap>
#include <QString>

#include <optional>

class QLabel;

struct Branding {
    std::optional<QPixmap> logo; // "app_logo.png", when the file exists
    std::optional<QString> name; // the whole text of "app_name.txt" (UTF-8), when it opens
};

// Reads the branding files of the current working directory.
Branding read_branding();

// Shows what the branding has on a logo label and a name label: the logo replaces the label's
// picture, and its style sheet, which may draw the player's own logo as an image, is cleared.
void show_branding(const Branding &branding, QLabel *logo, QLabel *name);

// Registers the player's compiled-in pictures (":/new/menuebar/..."). Windows that show them
// call this before building their form, so that they work without the main window too.
void init_player_resources();
