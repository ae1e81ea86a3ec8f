/*
 * Builds the three style sheets the theme combines: baseSheet in light-scheme colours,
 * darkAdditions for the dark scheme, and controlsSheet for arrows, check and radio indicators and
 * focus rings of controls without a border. The first two replace every %1 with their scheme's
 * focus colour before returning. controlsSheet returns its %1 unreplaced, so the caller can name
 * the scheme of its xpm images. Focus rules thicken a border and take the same number of pixels
 * off the padding, so a focused widget keeps its size and its text does not move.
 */
#include "settings-ui/ThemeSheets.h"

namespace kvel::theme {

// Each focus rule pays for its wider border out of the padding. A button with a 1px border and 9px
// 13px padding has 10px and 14px per side; focused, 2px plus 8px 12px keeps that, and the primary
// buttons' 3px ring with 7px 11px does too. A table item has 8px padding plus a 1px bottom line.
// Focused, it becomes 2px plus 6px 6px 7px 6px: still 8 at the top and sides and 9 at the bottom.
QString baseSheet()
{
    // QString::arg replaces every %1, so all the light focus rules share the one colour from
    // focusLight. Buttons matched by object name, such as cloudLogin or startDiscovery, get the
    // same look as any button whose primary property is "true".
    return QStringLiteral(R"(
QWidget { font-size: 13px; }
QDialog, QWidget#reportsPage, QWidget#cloudPage, QWidget#appShell { background: #f6f7f9; }
QWidget#sidebar { background: #eef1f5; border-right: 1px solid #e3e8ee; }
QLabel#brandMark { background: #2766dc; border-radius: 11px; }
QLabel#brandName { font-size: 17px; font-weight: 700; }
QLabel#brandProduct { font-size: 10px; color: #596574; }
QLabel#navSection { color: #8190a1; font-size: 10px; font-weight: 600; padding-left: 12px; }
QLabel#pageTitle { font-size: 26px; font-weight: 700; }
QLabel#pageSubtitle { color: #596574; font-size: 13px; }
QLabel#editorHeading { font-size: 20pt; font-weight: 700; }
QPushButton { background: white; border: 1px solid #78869a; border-radius: 7px; padding: 9px 13px; font-weight: 500; outline: 0; }
QPushButton:hover { background: #f0f5fc; border-color: #5f7797; }
QPushButton:pressed { background: #e3edfc; }
QPushButton:focus { border: 2px solid %1; padding: 8px 12px; }
QPushButton:disabled { color: #78869a; background: #f2f4f7; border-color: #e4e9ef; }
QPushButton[primary="true"], QPushButton#cloudLogin, QPushButton#enrollCloud, QPushButton#loadUsage, QPushButton#startDiscovery { background: #2766dc; color: white; border-color: #2766dc; font-weight: 600; }
QPushButton[primary="true"]:hover, QPushButton#cloudLogin:hover, QPushButton#enrollCloud:hover, QPushButton#loadUsage:hover, QPushButton#startDiscovery:hover { background: #1e55bb; }
QPushButton[primary="true"]:disabled, QPushButton#cloudLogin:disabled, QPushButton#enrollCloud:disabled, QPushButton#loadUsage:disabled, QPushButton#startDiscovery:disabled { background: #dfe8f8; color: #7286a4; border-color: #dfe8f8; }
QPushButton[primary="true"]:focus, QPushButton#cloudLogin:focus, QPushButton#enrollCloud:focus, QPushButton#loadUsage:focus, QPushButton#startDiscovery:focus { border: 3px solid #102139; background: #194993; padding: 7px 11px; }
QPushButton[navigation="true"] { text-align: left; border: 1px solid transparent; padding: 11px 10px; background: transparent; color: #526276; }
QPushButton[navigation="true"]:hover { background: #f6f7f9; }
QPushButton[navigation="true"]:checked { background: white; color: #184eaa; font-weight: 600; }
QPushButton[navigation="true"]:focus { border: 2px solid %1; padding: 10px 9px; }
QLineEdit, QAbstractSpinBox, QComboBox { background: white; border: 1px solid #78869a; border-radius: 6px; padding: 7px 10px; min-height: 18px; selection-background-color: #2766dc; selection-color: white; }
QLineEdit:focus, QAbstractSpinBox:focus, QComboBox:focus { border: 2px solid %1; padding: 6px 9px; }
QLineEdit:disabled, QAbstractSpinBox:disabled, QComboBox:disabled { background: #f2f4f7; color: #78869a; }
QComboBox QAbstractItemView { background: white; color: #243247; selection-background-color: #eaf2ff; }
QGroupBox { background: white; border: 1px solid #e0e6ed; border-radius: 12px; margin-top: 20px; padding: 18px 16px 16px 16px; font-weight: 600; }
QGroupBox QLabel, QGroupBox QLineEdit, QGroupBox QComboBox, QGroupBox QAbstractSpinBox, QGroupBox QCheckBox { font-weight: 400; }
QGroupBox::title { subcontrol-origin: margin; left: 16px; top: 6px; padding: 0 6px; font-weight: 600; }
QTableView, QTreeView, QPlainTextEdit { background: white; alternate-background-color: #f8fafc; border: 1px solid #e0e6ed; border-radius: 8px; padding: 1px; gridline-color: #edf0f5; selection-background-color: #eaf2ff; selection-color: #184eaa; outline: 0; }
QPlainTextEdit { border-color: #78869a; }
QTableView:focus, QTreeView:focus, QPlainTextEdit:focus { border: 2px solid %1; padding: 0; }
QTableView::item { padding: 8px; border-bottom: 1px solid #edf0f5; }
QTableView::item:focus { border: 2px solid %1; padding: 6px 6px 7px 6px; }
QTreeView::item { padding: 5px; }
QTreeView::item:focus { border: 2px solid %1; padding: 3px; }
QHeaderView::section { background: #f8fafc; color: #596574; padding: 10px 8px; border: none; border-bottom: 1px solid #e3e8ee; font-size: 11px; font-weight: 600; }
QTableCornerButton::section { background: #f8fafc; border: none; }
QTabWidget::pane { border: 1px solid #e0e6ed; background: white; border-radius: 8px; }
QTabWidget::tab-bar { alignment: left; }
QTabBar { background: #f6f7f9; }
QTabBar::base { background: #f6f7f9; border: none; }
QTabBar::tab { background: #f6f7f9; padding: 11px 16px; color: #596574; border-bottom: 2px solid transparent; }
QTabBar::tab:selected { color: #2766dc; border-bottom-color: #2766dc; }
QTabBar::tab:focus { background: #edf3ff; }
QCheckBox, QRadioButton { spacing: 9px; padding: 5px 0; }
QCheckBox:disabled, QRadioButton:disabled { color: #78869a; }
QSplitter::handle { background: #f6f7f9; }
QScrollArea { border: none; background: #f6f7f9; }
QDialog#emailPreviewDialog QScrollArea { border: 2px solid transparent; }
QDialog#emailPreviewDialog QScrollArea:focus { border-color: %1; }
QScrollArea#detectedReadings QLabel { border: 2px solid transparent; border-radius: 6px; padding: 2px 6px; }
QLabel#printerSetupResult:focus { border-color: %1; }
QScrollBar:vertical { background: #f6f7f9; width: 10px; margin: 0; }
QScrollBar:horizontal { background: #f6f7f9; height: 10px; margin: 0; }
QScrollBar::handle { background: #78869a; border-radius: 4px; }
QScrollBar::handle:vertical { min-height: 28px; }
QScrollBar::handle:horizontal { min-width: 28px; }
QScrollBar::handle:hover { background: #5f7797; }
QScrollBar::add-line, QScrollBar::sub-line { width: 0; height: 0; border: none; }
QScrollBar::add-page, QScrollBar::sub-page { background: transparent; }
QProgressBar { background: #edf0f5; border: 1px solid #dce3ec; border-radius: 5px; }
QProgressBar::chunk { background: #2766dc; border-radius: 4px; }
QStatusBar { background: #f6f7f9; color: #596574; border-top: 1px solid #e3e8ee; }
QStatusBar::item { border: none; }
QLabel#secondaryText, QLabel#pageSubtitle, QLabel#faultHistoryEmpty { color: #596574; }
QLabel#sectionTitle { color: #243247; font-size: 14px; font-weight: 600; }
QLabel#inspectorTitle { color: #243247; font-size: 19px; font-weight: 600; }
QLabel#healthStatus { padding: 5px 0; }
QLabel#counterSummary { color: #354356; font-size: 13px; }
QWidget#printerOverview { background: white; }
QLabel#cloudStatus { font-size: 18px; font-weight: 600; padding: 0; }
QWidget#syncTimes QLabel { color: #354356; padding: 0; }
QLabel#cloudQueue { color: #596574; padding: 0; }
QLabel#cloudError { color: #a53c32; }
QToolTip { background: #243247; color: white; border: none; padding: 6px; }
)").arg(QLatin1String(focusLight));
}

// These rules come after the base rules in the dark scheme, and in Qt style sheets a later rule of
// equal specificity wins, so each overrides only the properties it names. Most focus rules here
// set just border-color, keeping the base sheet's border widths and paddings. The primary buttons'
// focus rule restates the whole 3px border together with its padding.
QString darkAdditions()
{
    // %1 becomes focusDark in each focus rule here; the navigation buttons' focus keeps a colour
    // of its own.
    return QStringLiteral(R"(
QTabBar::tab:selected { color: #a6c8ff; border-bottom-color: #8db8ff; }
QPushButton:focus, QLineEdit:focus, QAbstractSpinBox:focus, QComboBox:focus, QPlainTextEdit:focus { border-color: %1; }
QTableView:focus, QTreeView:focus, QTableView::item:focus, QTreeView::item:focus { border-color: %1; }
QDialog#emailPreviewDialog QScrollArea:focus, QLabel#printerSetupResult:focus { border-color: %1; }
QPushButton[navigation="true"]:focus { border-color: #93b7ff; }
QPushButton[primary="true"], QPushButton#cloudLogin, QPushButton#enrollCloud, QPushButton#loadUsage, QPushButton#startDiscovery { border-color: #5b8dee; }
QPushButton[primary="true"]:focus, QPushButton#cloudLogin:focus, QPushButton#enrollCloud:focus, QPushButton#loadUsage:focus, QPushButton#startDiscovery:focus { border: 3px solid #c2d9ff; background: #194993; padding: 7px 11px; }
QToolTip { color: #e7edf5; background: #222a35; border: 1px solid #46546a; }
QProgressBar { background: #161b22; }
)").arg(QLatin1String(focusDark));
}

// The sheet is returned with %1 still in place: the caller's arg picks which set of down, up and
// check images under :/theme/ is loaded, one file name per scheme.
QString controlsSheet()
{
    // Spin boxes reserve 24px on the right for their 20px-wide step buttons, and combo boxes
    // reserve 30px for a 26px drop-down; focus takes 1px less, matching the 1px the focus border
    // grows. The line edit inside each spin box would otherwise match the base QLineEdit rule and
    // draw a second box inside the first, so its border, background and padding are cleared.
    // Indicators are 14px plus a 1px border, 16px across, so the radio button's 8px radius makes a
    // circle.
    return QStringLiteral(R"(
QAbstractSpinBox { padding-right: 24px; }
QAbstractSpinBox:focus { padding-right: 23px; }
QAbstractSpinBox QLineEdit, QAbstractSpinBox QLineEdit:focus { background: transparent; border: none; padding: 0; min-height: 0; }
QComboBox { padding-right: 30px; }
QComboBox:focus { padding-right: 29px; }
QComboBox::drop-down, QDateEdit::drop-down { subcontrol-origin: border; subcontrol-position: top right; width: 26px; border: none; background: transparent; }
QComboBox::down-arrow, QDateEdit::down-arrow { image: url(:/theme/down-%1.xpm); width: 7px; height: 4px; }
QAbstractSpinBox::up-button { subcontrol-origin: padding; subcontrol-position: top right; width: 20px; border: none; border-left: 1px solid #dce3ec; border-top-right-radius: 6px; background: #f8fafc; }
QAbstractSpinBox::down-button { subcontrol-origin: padding; subcontrol-position: bottom right; width: 20px; border: none; border-left: 1px solid #dce3ec; border-bottom-right-radius: 6px; background: #f8fafc; }
QAbstractSpinBox::up-button:hover, QAbstractSpinBox::down-button:hover { background: #e3edfc; }
QAbstractSpinBox::up-arrow { image: url(:/theme/up-%1.xpm); width: 7px; height: 4px; }
QAbstractSpinBox::down-arrow { image: url(:/theme/down-%1.xpm); width: 7px; height: 4px; }
QCheckBox::indicator, QRadioButton::indicator { width: 14px; height: 14px; border: 1px solid #78869a; background: white; }
QCheckBox::indicator { border-radius: 4px; }
QRadioButton::indicator { border-radius: 8px; }
QCheckBox::indicator:hover, QRadioButton::indicator:hover { border-color: #5f7797; }
QCheckBox::indicator:disabled, QRadioButton::indicator:disabled { background: #f2f4f7; }
QCheckBox::indicator:checked { background: #245fcb; border-color: #245fcb; image: url(:/theme/check-%1.xpm); }
QRadioButton::indicator:checked { border-color: #245fcb; background: qradialgradient(cx: 0.5, cy: 0.5, radius: 0.5, fx: 0.5, fy: 0.5, stop: 0 #ffffff, stop: 0.4 #ffffff, stop: 0.5 #245fcb, stop: 1 #245fcb); }
QCheckBox::indicator:checked:disabled { background: #78869a; border-color: #78869a; }
QRadioButton::indicator:checked:disabled { border-color: #78869a; background: qradialgradient(cx: 0.5, cy: 0.5, radius: 0.5, fx: 0.5, fy: 0.5, stop: 0 #ffffff, stop: 0.4 #ffffff, stop: 0.5 #78869a, stop: 1 #78869a); }
QCheckBox:focus, QRadioButton:focus, QTabBar:focus { outline: 1px solid #245fcb; outline-radius: 3px; }
)");
}

} // namespace kvel::theme
