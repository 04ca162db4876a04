/* Resource identifiers of the tray agent, shared by the resource script and
 * the agent's code. The numbers are part of the program's interface: the
 * dialogs' controls are addressed by them at run time. */
#ifndef ZANTHE_RESOURCE_H
#define ZANTHE_RESOURCE_H

/* Version of the agent: the version block and the installer carry it. */
#define ZANTHE_VERSION_BIN 1, 0, 2, 8
#define ZANTHE_VERSION_TEXT "1.0.2.8"

#define IDS_APP_TITLE 1 /* "Ridovade VI": window class, title, single-instance key */

#define IDI_APP 107      /* class icon of the main window */
#define IDI_TRAY_ON 108  /* tray picture while Connected */
#define IDI_TRAY_OFF 109 /* tray picture of every other state */

#define IDD_ABOUT 111
#define IDD_ALREADY_RUNNING 113

/* Already-running dialog */
#define IDC_ERROR_TEXT 1004

/* About dialog */
#define IDC_FIRMWARE_VERSION 1001
#define IDC_DRIVER_VERSION 1002
#define IDC_APP_VERSION 1003
#define IDC_APP_LABEL 1009
#define IDC_DRIVER_LABEL 1010
#define IDC_FIRMWARE_LABEL 1011

#endif
