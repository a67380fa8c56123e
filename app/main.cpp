#include "app/LineStore.h"
#include "app/MarletApplication.h"
#include "app/MarletMain.h"
#include "app/Pictures.h"
#include "cli/CommandLine.h"
#include "session/StopSignals.h"

#include <csignal>

int main(int argc, char *argv[])
{
    // Any argument at all is for the command line, which runs without a window or a display.
    if (argc > 1)
        return tolvane::cli::run(argc, argv);
    tolvane::MarletApplication app(argc, argv);
    app.setWindowIcon(tolvane::Pictures::appIcon());
    // Logs of copies that crashed or were killed are of no use to anybody.
    tolvane::LineStore::removeOrphans();
    tolvane::TMarletMainForm MarletMainForm;
    // A signal to end closes the window as the user would, and the program ends as the shells expect.
    // The logs' spill files go at once, in the handler, whatever the close does after.
    tolvane::StopSignals exitSignals({SIGTERM, SIGINT, SIGHUP}, &tolvane::LineStore::removeSpillFilesNow);
    int endedBy = 0;
    QObject::connect(&exitSignals, &tolvane::StopSignals::received, &app, [&](int signal) {
        endedBy = signal;
        MarletMainForm.close();
        app.quit();
    });
    MarletMainForm.show();
    MarletMainForm.activateWindow();
    const int status = app.exec();
    return endedBy ? 128 + endedBy : status;
}
