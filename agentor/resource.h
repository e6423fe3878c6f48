#pragma once
// Dialogs and controls of Agentor's window.
#define IDD_TRACE_WINDOW 101
#define IDD_SMALL_WINDOW 110
#define IDC_STATUS 1018
#define IDC_SWITCH 1023
#define IDC_HIDE 1041
#define IDC_QUIT 1042
#define IDC_LOG_VIEW 1049
#define IDC_LINE_LIST 1060
