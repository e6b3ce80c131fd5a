// A plug-in built on the library, for the log's tests: a host loads it, lets its log write to the
// console and unloads it again.
#include "qzConsoleTools.h"

// Logs `lines` lines to the console (no file) through a log object of the plug-in's own copy of
// the library, and destroys the object again. 0 when done.
extern "C" __attribute__((visibility("default"))) int qzLogPluginRun(int lines) {
  TqzConsoleTools tools;
  tools.LogToFile = false;
  tools.AsService = false;
  for (int i = 0; i < lines; ++i) tools.Log(qzLog_Info, u"plug-in line " + platform::IntToStr(i));
  return 0;
}
