#include "platform/qt/template_dialog.h"

#include <algorithm>

#include <QApplication>
#include <QComboBox>
#include <QEvent>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QStyleOptionButton>
#include <QStylePainter>

#include "platform/qt/app_icon.h"

namespace platform {

namespace {

// A push button as the template asks for it. Return presses the button that has
// the focus (auto-default). The marks are drawn here, not by the style, whose
// focus and default marks look alike (a tinted outline): the button that has
// the focus gets a broad frame in the highlight colour; the default button (the
// one Return presses), and a button with the default style that is not the
// dialog's default, a dark outline; a static edge is a sunken grey line around
// the button.
class TemplateButton : public QPushButton {
public:
    // Both flags affect only the drawing and the two properties; whether Return presses the button
    // is set apart from them, with setDefault and setAutoDefault.
    TemplateButton(const QString& text, QWidget* parent, bool defaultLook, bool staticEdge)
        : QPushButton(text, parent), m_defaultLook(defaultLook), m_staticEdge(staticEdge) {
        // Readable by tests and accessibility tools.
        setProperty("defaultLook", defaultLook);
        setProperty("staticEdge", staticEdge);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QStylePainter painter(this);
        QStyleOptionButton option;
        initStyleOption(&option);
        const bool focused = (option.state & QStyle::State_HasFocus) != 0;
        const bool defaultMark = m_defaultLook || (option.features & QStyleOptionButton::DefaultButton) != 0;
        option.state &= ~QStyle::State_HasFocus;
        option.features &= ~QStyleOptionButton::DefaultButton;
        QRect face = rect();
        if (m_staticEdge) {
            DrawSunkenEdge(painter, face);
            face.adjust(1, 1, -1, -1);
        }
        option.rect = face;
        painter.drawControl(QStyle::CE_PushButton, option);
        painter.setBrush(Qt::NoBrush);
        painter.setRenderHint(QPainter::Antialiasing);
        const QRectF outline = QRectF(face).adjusted(0.5, 0.5, -0.5, -0.5);
        if (defaultMark && isEnabled()) {
            painter.setPen(QPen(palette().color(QPalette::WindowText), 1));
            painter.drawRoundedRect(outline, 2, 2);
        }
        if (focused) {
            painter.setPen(QPen(palette().color(QPalette::Highlight), 2));
            painter.drawRoundedRect(outline.adjusted(1.5, 1.5, -1.5, -1.5), 1.5, 1.5);
        }
    }

private:
    void DrawSunkenEdge(QPainter& painter, const QRect& r) const {
        painter.setPen(palette().color(QPalette::Mid));
        painter.drawLine(r.topLeft(), r.topRight());
        painter.drawLine(r.topLeft(), r.bottomLeft());
        painter.setPen(palette().color(QPalette::Light));
        painter.drawLine(r.bottomLeft(), r.bottomRight());
        painter.drawLine(r.topRight(), r.bottomRight());
    }

    bool m_defaultLook;
    bool m_staticEdge;
};

// The focus of a field without a border of its own (the status, step and
// device fields are tab stops) shows as a thin frame in the highlight colour.
// The focused field is raised: the step and status fields touch, and the one
// above would hide the other's frame.
void DrawFieldFocus(QWidget& surface, const QRect& r) {
    QPainter painter(&surface);
    painter.setPen(surface.palette().color(QPalette::Highlight));
    painter.drawRect(r.adjusted(0, 0, -1, -1));
}

class Field : public QLineEdit {
public:
    using QLineEdit::QLineEdit;

protected:
    void focusInEvent(QFocusEvent* event) override {
        raise();
        QLineEdit::focusInEvent(event);
    }
    void paintEvent(QPaintEvent* event) override {
        QLineEdit::paintEvent(event);
        if (hasFocus() && !hasFrame()) DrawFieldFocus(*this, rect());
    }
};

// Multi-line; its text keeps two pixels off the edge for the focus frame.
class MultiLineField : public QPlainTextEdit {
public:
    explicit MultiLineField(const QString& text, QWidget* parent) : QPlainTextEdit(text, parent) {
        document()->setDocumentMargin(2);
    }

protected:
    void focusInEvent(QFocusEvent* event) override {
        raise();
        QPlainTextEdit::focusInEvent(event);
    }
    void paintEvent(QPaintEvent* event) override {
        QPlainTextEdit::paintEvent(event);
        if (hasFocus()) DrawFieldFocus(*viewport(), viewport()->rect());
    }
};

// A read-only multi-line field that keeps the Return key (it does not reach the
// dialog's default button).
class ReturnKeepingEdit : public MultiLineField {
public:
    using MultiLineField::MultiLineField;

protected:
    void keyPressEvent(QKeyEvent* event) override {
        if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
            event->accept();
            return;
        }
        MultiLineField::keyPressEvent(event);
    }
};

// Adding half the denominator rounds to the nearest whole number, halves upwards, for values that
// are not negative: 7 * 6 / 4 is 10.5, and (42 + 2) / 4 gives 11.
int MulDiv(int value, int numerator, int denominator) {
    return (value * numerator + denominator / 2) / denominator;
}
}  // namespace

// Only a reference to the template is kept, and Initialize reads it again later, so the template
// must outlive the dialog.
TemplateDialog::TemplateDialog(const DialogTemplate& dialogTemplate, QWidget* parent)
    : QDialog(parent), m_template(dialogTemplate) {
    // Caption, system menu (close), modal frame; no minimise, maximise or help button.
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowCloseButtonHint);
    setFont(DialogFont(dialogTemplate));
    m_baseUnits = BaseUnits(font());
    setWindowTitle(QString::fromUtf8(dialogTemplate.caption));
    Build();
}

QFont TemplateDialog::DialogFont(const DialogTemplate& dialogTemplate) {
    QFont font = QApplication::font();
    QStringList families;
    // The order is the preference: the template's family, then the fallback. With neither
    // installed the application's own family stays, but the point size still comes from the
    // template.
    for (const char* family : {dialogTemplate.fontFamily, "IPAGothic"}) {
        if (QFontDatabase::hasFamily(QString::fromUtf8(family))) families << QString::fromUtf8(family);
    }
    if (!families.isEmpty()) {
        font.setFamilies(families);
    }
    font.setPointSize(dialogTemplate.fontPointSize);
    return font;
}

QSize TemplateDialog::BaseUnits(const QFont& font) {
    const QFontMetrics metrics(font);
    // The average width of the 52 Latin letters, rounded, as the window system counts it.
    const int width = metrics.horizontalAdvance(QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
    // Dividing by 26 gives twice the average width, so adding 1 and halving rounds it: a total of
    // 390 gives 15, then 16 / 2 = 8, for an average of 7.5.
    return QSize((width / 26 + 1) / 2, metrics.height());
}

QRect TemplateDialog::ToPixels(int x, int y, int w, int h) const {
    const double cx = m_baseUnits.width() * m_widthScale;
    const int cy = m_baseUnits.height();
    return QRect(qRound(x * cx / 4), MulDiv(y, cy, 8), qRound(w * cx / 4), MulDiv(h, cy, 8));
}

int TemplateDialog::CaptionWidth(const QString& caption) {
    // The window manager draws the caption in a font of its own, which the
    // program cannot ask for: budgeted as the system's sans serif, bold, at 11
    // points (the largest of the common desktops' defaults), with room for the
    // bar's buttons and icon.
    QFont font = QFontDatabase::systemFont(QFontDatabase::TitleFont);
    font.setBold(true);
    font.setPointSizeF(11.0);
    const QFontMetrics metrics(font);
    return metrics.horizontalAdvance(caption) + 4 * metrics.height();
}

void TemplateDialog::FitCaption() {
    const double templateWidth = m_template.w * m_baseUnits.width() / 4.0;
    const double scale = std::max(1.0, CaptionWidth(windowTitle()) / templateWidth);
    if (scale == m_widthScale) return;
    m_widthScale = scale;
    Layout();
}

void TemplateDialog::changeEvent(QEvent* event) {
    if (event->type() == QEvent::WindowTitleChange && !m_placed.isEmpty()) FitCaption();
    QDialog::changeEvent(event);
}

void TemplateDialog::Build() {
    QWidget* previous = nullptr;
    for (const ControlTemplate& control : m_template.controls) {
        QWidget* widget = MakeControl(control);
        m_placed.append({widget, &control});
        if ((control.styles & style::kHidden) != 0) widget->setVisible(false);
        if (control.id >= 0) m_controls.insert(control.id, widget);
        if (previous != nullptr && widget->focusPolicy() != Qt::NoFocus) QWidget::setTabOrder(previous, widget);
        if (widget->focusPolicy() != Qt::NoFocus) previous = widget;
    }
    Layout();
    FitCaption();
}

void TemplateDialog::Layout() {
    setFixedSize(ToPixels(0, 0, m_template.w, m_template.h).size());
    for (const Placed& placed : m_placed) {
        const ControlTemplate& control = *placed.control;
        // The drop-down part is not counted in the height of the closed list.
        const int h = control.kind == ControlKind::DropDownList ? 12 : control.h;
        placed.widget->setGeometry(ToPixels(control.x, control.y, control.w, h));
    }
}

QWidget* TemplateDialog::MakeControl(const ControlTemplate& control) {
    const QString text = QString::fromUtf8(control.text);
    switch (control.kind) {
        case ControlKind::PushButton: {
            // A dialog has one default button: the first that asks for it. Later
            // ones (the Rescan button) carry the style only for its look.
            const bool defaultStyle = (control.styles & style::kDefaultButton) != 0;
            auto* button = new TemplateButton(text, this, defaultStyle && m_hasDefaultButton,
                                              (control.styles & style::kStaticEdge) != 0);
            // Return presses the button that has the focus, else the default one.
            button->setAutoDefault(true);
            if (defaultStyle && !m_hasDefaultButton) {
                button->setDefault(true);
                m_hasDefaultButton = true;
            }
            const int id = control.id;
            connect(button, &QPushButton::clicked, this, [this, id] { OnCommand(id); });
            return button;
        }
        case ControlKind::DropDownList: {
            auto* list = new QComboBox(this);
            list->setEditable(false);
            return list;
        }
        case ControlKind::ProgressBar: {
            auto* bar = new QProgressBar(this);
            bar->setTextVisible(false);
            bar->setRange(0, 100);
            bar->setValue(0);
            return bar;
        }
        case ControlKind::Edit: {
            if ((control.styles & style::kMultiline) != 0) {
                QPlainTextEdit* edit = nullptr;
                if ((control.styles & style::kWantReturn) != 0) {
                    edit = new ReturnKeepingEdit(text, this);
                    if (m_returnKeeper == nullptr) m_returnKeeper = edit;
                } else {
                    edit = new MultiLineField(text, this);
                }
                edit->setReadOnly((control.styles & style::kReadOnly) != 0);
                edit->setFrameStyle(QFrame::NoFrame);
                edit->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
                edit->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
                edit->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
                edit->setBackgroundRole(QPalette::Window);
                edit->viewport()->setAutoFillBackground(false);
                return edit;
            }
            auto* edit = new Field(text, this);
            edit->setReadOnly((control.styles & style::kReadOnly) != 0);
            edit->setFrame((control.styles & style::kNoBorder) == 0);
            edit->setTextMargins(0, 0, 0, 0);
            QPalette palette = edit->palette();
            palette.setColor(QPalette::Base, palette.color(QPalette::Window));
            edit->setPalette(palette);
            return edit;
        }
        case ControlKind::Icon: {
            auto* label = new QLabel(this);
            label->setPixmap(AppIcon().pixmap(32, 32));
            return label;
        }
        case ControlKind::Static:
        default:
            return new QLabel(text, this);
    }
}

// These lookups give null both for an unknown number and for a control of another kind, so callers
// must check the result.
QPushButton* TemplateDialog::Button(int id) const { return qobject_cast<QPushButton*>(Control(id)); }
QComboBox* TemplateDialog::List(int id) const { return qobject_cast<QComboBox*>(Control(id)); }
QProgressBar* TemplateDialog::Progress(int id) const { return qobject_cast<QProgressBar*>(Control(id)); }

void TemplateDialog::SetControlText(int id, const QString& text) {
    QWidget* widget = Control(id);
    if (auto* line = qobject_cast<QLineEdit*>(widget)) {
        line->setText(text);
        // Setting the text leaves the cursor at its end; moving it back shows the start of a text
        // too long for the field.
        line->setCursorPosition(0);
    } else if (auto* plain = qobject_cast<QPlainTextEdit*>(widget)) {
        QString lines = text;
        // ControlText therefore returns "\n" from such a field even when "\r\n" was set. An
        // unknown number, a list or a progress bar matches no branch and is left alone.
        lines.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
        plain->setPlainText(lines);
    } else if (auto* label = qobject_cast<QLabel*>(widget)) {
        label->setText(text);
    } else if (auto* button = qobject_cast<QPushButton*>(widget)) {
        button->setText(text);
    }
}

void TemplateDialog::SetControlEnabled(int id, bool enable) {
    QWidget* widget = Control(id);
    if (widget == nullptr) return;
    // The focus has to move before the control is disabled, because Qt passes the focus of a
    // disabled widget on to the next one in the tab order.
    if (!enable && widget->hasFocus()) {
        if (m_returnKeeper != nullptr && m_returnKeeper->isEnabled()) {
            m_returnKeeper->setFocus(Qt::OtherFocusReason);
        } else {
            widget->clearFocus();
        }
    }
    widget->setEnabled(enable);
}

QString TemplateDialog::ControlText(int id) const {
    QWidget* widget = Control(id);
    if (auto* line = qobject_cast<QLineEdit*>(widget)) return line->text();
    if (auto* plain = qobject_cast<QPlainTextEdit*>(widget)) return plain->toPlainText();
    if (auto* label = qobject_cast<QLabel*>(widget)) return label->text();
    if (auto* button = qobject_cast<QPushButton*>(widget)) return button->text();
    return {};
}

void TemplateDialog::OnCommand(int id) {
    if (id == 1) accept();
    if (id == 2) reject();
}

int TemplateDialog::DoModal() {
    Initialize();
    return exec();  // shows the dialog as a modal window
}

void TemplateDialog::Create() {
    Initialize();
    show();
}

void TemplateDialog::Initialize() {
    if (!m_initialized) {
        // Set before the call, so that an OnInitDialog that gets back here does not run a second
        // time.
        m_initialized = true;
        // A subclass returns false when it has set the focus itself; the search below is then
        // skipped.
        if (OnInitDialog() && !m_controls.isEmpty()) {
            // The first control that takes the focus gets it.
            for (const ControlTemplate& control : m_template.controls) {
                QWidget* widget = Control(control.id);
                // isVisibleTo asks whether the control would show along with the dialog. The
                // dialog is normally still hidden here, so isVisible would reject every control.
                if (widget != nullptr && widget->isVisibleTo(this) && widget->focusPolicy() != Qt::NoFocus) {
                    widget->setFocus();
                    break;
                }
            }
        }
    }
}

}  // namespace platform
