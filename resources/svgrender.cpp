// Build-time tool: renders each SVG picture to a PNG of the picture's own size.
// Usage: vxsvgrender <output folder> <file.svg>...
#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QSvgRenderer>

#include <cstdio>

// Returns 2 for missing arguments and 1 at the first failure; pictures written before that stay in
// the folder.
int main(int argc, char* argv[])
{
    // Rendering needs fonts but no screen.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    if (argc < 3) {
        std::fprintf(stderr, "usage: vxsvgrender <output folder> <file.svg>...\n");
        return 2;
    }
    const QDir out(QString::fromLocal8Bit(argv[1]));
    if (!out.exists() && !QDir().mkpath(out.path()))
        return 1;
    for (int i = 2; i < argc; ++i) {
        const QString in = QString::fromLocal8Bit(argv[i]);
        QSvgRenderer svg(in);
        // A picture without a usable default size counts as unreadable, since that size becomes
        // the image's size.
        if (!svg.isValid() || svg.defaultSize().isEmpty()) {
            std::fprintf(stderr, "vxsvgrender: cannot read %s\n", argv[i]);
            return 1;
        }
        QImage image(svg.defaultSize(), QImage::Format_ARGB32_Premultiplied);
        // A new QImage holds undefined pixels, so areas the picture leaves free must be cleared.
        image.fill(Qt::transparent);
        QPainter painter(&image);
        painter.setRenderHints(QPainter::Antialiasing | QPainter::TextAntialiasing |
                               QPainter::SmoothPixmapTransform);
        svg.render(&painter);
        // Ends painting before the image is saved.
        painter.end();
        // Only the last suffix is replaced: "a.b.svg" becomes "a.b.png". Inputs with equal names
        // from different folders share one target.
        const QString target = out.filePath(QFileInfo(in).completeBaseName() + ".png");
        if (!image.save(target, "PNG")) {
            std::fprintf(stderr, "vxsvgrender: cannot write %s\n", qPrintable(target));
            return 1;
        }
    }
    return 0;
}
