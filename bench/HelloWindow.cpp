// The peer of the start-up workload: the least a Qt Widgets program does to show a window of the
// same size, so the figure tells what the toolkit itself costs on this machine.

#include <QApplication>
#include <QWidget>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QWidget window;
    window.setWindowTitle(QStringLiteral("Hello"));
    window.resize(834, 464);
    window.show();
    return app.exec();
}
