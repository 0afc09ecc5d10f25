/*
 * Defines the process-wide counters, constant-initialized to zero before any static object's
 * constructor can run.
 */
#include "livecounts.h"

std::atomic<int> s_Downloader_alive{0};
std::atomic<int> s_Copier_alive{0};
std::atomic<int> s_DownloadFromIndexTask_alive{0};
std::atomic<int> s_IndexParser_alive{0};
std::atomic<int> s_Index_alive{0};
std::atomic<int> s_IndexEntry_alive{0};
