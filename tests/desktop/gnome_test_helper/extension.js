// For the end-to-end tests' private shell only (tests/desktop/with_gnome.sh): puts the shell in
// unsafe mode, so that org.gnome.Shell.Eval and the screenshot interface answer the tests, and
// closes the overview the shell opens at start, so that the desktop is as a user leaves it.
/* exported init, enable, disable */
const Main = imports.ui.main;

let startupId = 0;

function closeOverview() {
    Main.overview.hide();
}

function init() {
}

function enable() {
    global.context.unsafe_mode = true;
    if (Main.layoutManager._startingUp) {
        startupId = Main.layoutManager.connect('startup-complete', () => {
            Main.layoutManager.disconnect(startupId);
            startupId = 0;
            closeOverview();
        });
    } else {
        closeOverview();
    }
}

function disable() {
    if (startupId) {
        Main.layoutManager.disconnect(startupId);
        startupId = 0;
    }
    global.context.unsafe_mode = false;
}
