// brindlow: the desktop client.
#include "desktop/app.h"

int main() { return brindlow::desktop::RunDesktopApp(brindlow::desktop::AppOptionsFromEnvironment()); }
