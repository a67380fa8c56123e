#include "app/MarletApplication.h"
#include "app/MarletMain.h"
#include "app/Pictures.h"

int main(int argc, char *argv[])
{
    tolvane::MarletApplication app(argc, argv);
    app.setWindowIcon(tolvane::Pictures::appIcon());
    tolvane::TMarletMainForm MarletMainForm;
    MarletMainForm.show();
    MarletMainForm.activateWindow();
    return app.exec();
}
