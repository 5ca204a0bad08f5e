/*
 * Turns the core's plain C callback into a Qt signal carrying a copied event.
 */
#include "SignalDefine.h"

SignalDefine* gSignalDefine = new SignalDefine;

void obsCoreCallback(const char* cbName, int code, const char* data)
{
    ObsStreamCallbackInfo info(code, cbName, data);
    emit gSignalDefine->obsCallbackSignal(info);
}
