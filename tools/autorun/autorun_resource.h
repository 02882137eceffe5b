// Resource identifiers of autorun.exe.
#pragma once

#define IDI_AUTORUN_SMALL 108
#define IDI_AUTORUN 109
#define IDS_AUTORUN_CLASS 109
// The window's close command.
#define IDM_AUTORUN_EXIT 105
