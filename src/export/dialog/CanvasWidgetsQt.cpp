/*
 * Bridges the dialog's platform-neutral raster canvas to Qt. QtTextRenderer measures and draws
 * text with Qt fonts at a fixed 96 dots per inch, so widths measured on an off-screen device match
 * what Draw paints into a canvas. Each widget's paintEvent renders its model into a fresh
 * RasterCanvas the size of the widget and blits it through CanvasImage, which wraps the canvas's
 * pixels; the models' OnChange callbacks schedule repaints, or a relayout for the page control.
 * PageControlWidget owns the tab model and the page widgets, shows only the active page's widget
 * and switches pages from keyboard shortcuts, keys and clicks.
 */
#include "CanvasWidgetsQt.h"

#include <QFontMetrics>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QShortcut>
#include <QStyle>
#include <QStyleOptionFocusRect>

namespace {

// Fonts are sized for 96 dots per inch (3780 dots per metre), whatever the screen says.
constexpr int kDotsPerMetre = 3780;

// Copies UTF-16 code units as they are; no encoding conversion.
QString ToQString(const std::u16string& text) {
  return QString::fromUtf16(text.data(), static_cast<qsizetype>(text.size()));
}

// A 1x1 image with the same dots per metre as CanvasImage, so QFontMetrics measure at the
// resolution Draw paints with; built once and reused by every Measure call.
const QImage& MeasureDevice() {
  static QImage device = [] {
    QImage image(1, 1, QImage::Format_RGB888);
    image.setDotsPerMeterX(kDotsPerMetre);
    image.setDotsPerMeterY(kDotsPerMetre);
    return image;
  }();
  return device;
}

}  // namespace

QFont ToQFont(const platform::FontSpec& font) {
  QFont f(ToQString(font.Name));
  // A size of zero or less falls back to 8 points.
  f.setPointSize(font.SizePt > 0 ? font.SizePt : 8);
  f.setBold(font.Bold);
  return f;
}

QImage CanvasImage(platform::RasterCanvas& canvas) {
  // Wraps the canvas's pixel buffer with its stride as 24-bit RGB, so painting into the image
  // writes into the canvas.
  QImage image(canvas.Bits(), canvas.Width(), canvas.Height(), canvas.Stride(), QImage::Format_RGB888);
  image.setDotsPerMeterX(kDotsPerMetre);
  image.setDotsPerMeterY(kDotsPerMetre);
  return image;
}

QtTextRenderer& QtTextRenderer::Instance() {
  static QtTextRenderer renderer;
  return renderer;
}

void QtTextRenderer::Measure(const platform::FontSpec& font, const std::u16string& text, int& width, int& height) {
  const QFontMetrics metrics(ToQFont(font), &MeasureDevice());
  width = metrics.horizontalAdvance(ToQString(text));
  height = metrics.height();
}

void QtTextRenderer::Draw(platform::RasterCanvas& canvas, const platform::Rect& box, const platform::FontSpec& font,
                          const std::u16string& text, platform::TextAlign align, bool ellipsis) {
  // Nothing is drawn into an empty canvas.
  if (canvas.Empty()) return;
  QImage image = CanvasImage(canvas);
  QPainter painter(&image);
  const platform::Rect clip = canvas.ClipRect();
  // Painting honours the canvas's current clip rectangle.
  painter.setClipRect(QRect(clip.left, clip.top, clip.Width(), clip.Height()));
  const QFont qfont = ToQFont(font);
  painter.setFont(qfont);
  painter.setPen(QColor(font.Color.r, font.Color.g, font.Color.b));
  const QRect rect(box.left, box.top, box.Width(), box.Height());
  QString shown = ToQString(text);
  // Elided with metrics from the target image so widths agree with the painter; a negative box
  // width is clamped to 0.
  if (ellipsis) shown = QFontMetrics(qfont, &image).elidedText(shown, Qt::ElideRight, std::max(rect.width(), 0));
  int flags = Qt::AlignVCenter | Qt::TextSingleLine;
  // Left and Right map directly; any other alignment value is centred horizontally.
  flags |= align == platform::TextAlign::Left ? Qt::AlignLeft
                                              : (align == platform::TextAlign::Right ? Qt::AlignRight : Qt::AlignHCenter);
  painter.drawText(rect, flags, shown);
}

// --- header strip ----------------------------------------------------------------------------

InfoPanelWidget::InfoPanelWidget(QWidget* parent) : QWidget(parent) {
  // Height is fixed from the panel model; panel changes only schedule a repaint.
  setFixedHeight(panel_.Height());
  panel_.OnChange = [this] { update(); };
}

void InfoPanelWidget::paintEvent(QPaintEvent*) {
  // A fresh canvas for each paint; it lives until the function ends, so the wrapped image stays
  // valid while it is drawn.
  platform::RasterCanvas canvas(width(), height());
  canvas.SetTextRenderer(&QtTextRenderer::Instance());
  panel_.Paint(canvas);
  QPainter(this).drawImage(0, 0, CanvasImage(canvas));
}

// --- tab control -----------------------------------------------------------------------------

TabSheetWidget::TabSheetWidget(QWidget* parent, TxpTabSheet& sheet) : QWidget(parent), sheet_(sheet) {
  // The sheet belongs to the page control's model; its changes only repaint this widget.
  sheet_.OnChange = [this] { update(); };
}

void TabSheetWidget::paintEvent(QPaintEvent*) {
  platform::RasterCanvas canvas(width(), height());
  sheet_.PaintBackground(canvas, platform::Rect{0, 0, width(), height()});
  QPainter(this).drawImage(0, 0, CanvasImage(canvas));
}

PageControlWidget::PageControlWidget(QWidget* parent) : QWidget(parent) {
  // Any model change re-lays the tabs so page geometry and visibility follow the active page.
  control_.OnChange = [this] { Relayout(); };
  setFocusPolicy(Qt::StrongFocus);
  const std::pair<QKeySequence, int> keys[] = {
      {QKeySequence(Qt::CTRL | Qt::Key_Tab), 1},
      {QKeySequence(Qt::CTRL | Qt::Key_PageDown), 1},
      {QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Tab), -1},
      {QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Backtab), -1},
      {QKeySequence(Qt::CTRL | Qt::Key_PageUp), -1},
  };
  for (const auto& [sequence, delta] : keys) {
    auto* shortcut = new QShortcut(sequence, this);
    // Window context: the shortcut fires wherever focus is in this window, not only on the tab
    // row.
    shortcut->setContext(Qt::WindowShortcut);
    // The init-capture copies delta so each lambda keeps its own step; afterwards focus moves to
    // the tab row.
    connect(shortcut, &QShortcut::activated, this, [this, delta = delta] {
      StepPage(delta);
      setFocus(Qt::ShortcutFocusReason);
    });
  }
}

void PageControlWidget::StepPage(int delta) {
  const int count = control_.PageCount();
  if (count == 0) return;
  const int active = std::max(control_.ActivePageIndex(), 0);
  // Wraps in both directions: with 3 pages, active 0 and delta -1, ((-1 % 3) + 3) % 3 = 2; an
  // active index of -1 counts as 0.
  control_.SetActivePageIndex(((active + delta) % count + count) % count);
}

void PageControlWidget::keyPressEvent(QKeyEvent* event) {
  const int count = control_.PageCount(), active = control_.ActivePageIndex();
  int page = -1;
  // Arrows stop at the ends instead of wrapping; with no pages, Right, Down and End compute -1 and
  // change nothing.
  switch (event->key()) {
    case Qt::Key_Left: case Qt::Key_Up: page = std::max(active - 1, 0); break;
    case Qt::Key_Right: case Qt::Key_Down: page = std::min(active + 1, count - 1); break;
    case Qt::Key_Home: page = 0; break;
    case Qt::Key_End: page = count - 1; break;
    default: QWidget::keyPressEvent(event); return;
  }
  if (page >= 0) control_.SetActivePageIndex(page);
  // Handled keys are accepted even when the page stays the same, so they do not reach the parent.
  event->accept();
}

void PageControlWidget::focusInEvent(QFocusEvent* event) {
  QWidget::focusInEvent(event);
  // Repaint so the focus frame in paintEvent appears or disappears.
  update();
}

void PageControlWidget::focusOutEvent(QFocusEvent* event) {
  QWidget::focusOutEvent(event);
  update();
}

TabSheetWidget* PageControlWidget::AddPage(const QString& caption) {
  const std::u16string text(reinterpret_cast<const char16_t*>(caption.utf16()), static_cast<size_t>(caption.size()));
  TxpTabSheet& sheet = control_.AddPage(text);
  // Parented to this widget, so Qt deletes it with the control; pages_ follows the model's page
  // order, so index i matches page i.
  auto* page = new TabSheetWidget(this, sheet);
  pages_.push_back(page);
  Relayout();
  return page;
}

void PageControlWidget::ShowPage(int index) { control_.SetActivePageIndex(index); }

void PageControlWidget::Relayout() {
  // Default canvas used only to measure text during layout.
  platform::RasterCanvas measure;
  measure.SetTextRenderer(&QtTextRenderer::Instance());
  control_.Layout(measure, width(), height());
  const platform::Rect r = control_.DisplayRect();
  for (size_t i = 0; i < pages_.size(); ++i) {
    pages_[i]->setGeometry(r.left, r.top, std::max(r.Width(), 0), std::max(r.Height(), 0));
    // Only the active page's widget is shown; with no active page, all are hidden.
    pages_[i]->setVisible(static_cast<int>(i) == control_.ActivePageIndex());
  }
  update();
}

void PageControlWidget::resizeEvent(QResizeEvent*) { Relayout(); }

void PageControlWidget::mousePressEvent(QMouseEvent* event) {
  const QPoint p = event->position().toPoint();
  // TabAt gives -1 outside every tab, in which case the click is ignored.
  const int page = control_.TabAt(p.x(), p.y());
  if (page >= 0) control_.SetActivePageIndex(page);
}

void PageControlWidget::paintEvent(QPaintEvent*) {
  platform::RasterCanvas canvas(width(), height());
  canvas.SetTextRenderer(&QtTextRenderer::Instance());
  control_.Paint(canvas);
  QPainter painter(this);
  painter.drawImage(0, 0, CanvasImage(canvas));
  // The focus frame is drawn with the current style over the focused tab, inset 3 pixels on each
  // side.
  if (hasFocus() && control_.TabIndex() >= 0) {
    const auto tab = control_.TabRect(control_.TabIndex());
    QStyleOptionFocusRect frame;
    frame.initFrom(this);
    frame.rect = QRect(tab.left, tab.top, tab.Width(), tab.Height()).adjusted(3, 3, -3, -3);
    style()->drawPrimitive(QStyle::PE_FrameFocusRect, &frame, &painter, this);
  }
}
