#include "app/MarletApplication.h"
#include "app/MarletMain.h"
#include "app/Pictures.h"
#include "cli/CommandLine.h"

int main(int argc, char *argv[])
{
    // Any argument at all is for the command line, which runs without a window or a display.
    if (argc > 1)
        return tolvane::cli::run(argc, argv);
    tolvane::MarletApplication app(argc, argv);
    app.setWindowIcon(tolvane::Pictures::appIcon());
    tolvane::TMarletMainForm MarletMainForm;
    MarletMainForm.show();
    MarletMainForm.activateWindow();
    return app.exec();
}
