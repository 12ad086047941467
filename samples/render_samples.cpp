// Renders the grey originals of samples/text.png and samples/shapes.png (see README.md).
// Build: g++ -std=c++17 -fPIC render_samples.cpp $(pkg-config --cflags --libs Qt6Gui)
// Run:   QT_QPA_PLATFORM=offscreen ./a.out   (writes text-grey.png, shapes-grey.png)
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QFont>
#include <QPainterPath>
int main(int argc, char** argv) {
  QGuiApplication app(argc, argv);
  {
    QImage img(560, 170, QImage::Format_Grayscale8);
    img.fill(255);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    QFont f("DejaVu Sans", 10, QFont::Bold);
    f.setPixelSize(96);
    p.setFont(f);
    p.setPen(Qt::black);
    p.drawText(QRect(0, 0, 560, 170), Qt::AlignCenter, "Thinning");
    p.end();
    img.save("text-grey.png");
  }
  {
    QImage img(400, 200, QImage::Format_Grayscale8);
    img.fill(255);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(Qt::black);
    p.drawEllipse(QPointF(70, 100), 55, 55);
    QPainterPath ring;
    ring.addEllipse(QPointF(200, 100), 60, 60);
    ring.addEllipse(QPointF(200, 100), 35, 35);
    p.drawPath(ring);
    p.drawRect(285, 40, 90, 40);
    QPolygonF tri; tri << QPointF(285, 170) << QPointF(375, 170) << QPointF(330, 95);
    p.drawPolygon(tri);
    p.end();
    img.save("shapes-grey.png");
  }
  return 0;
}
