// Shadow tables and capture triggers: the window's methods.
#include "app/mainunit.h"

void TZTReplicationForm::wireCapture() {}
