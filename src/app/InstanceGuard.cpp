/*
 * Wraps the platform's instance lock in an owning object and asks the user, through a message box,
 * whether to start a second instance.
 */
#include "InstanceGuard.h"

#include "MsgBoxDialog.h"
#include "instance_lock.h"

InstanceGuard::~InstanceGuard()
{
    if (handle >= 0)
        vxplatform::closeInstanceLock(handle);
}

std::unique_ptr<InstanceGuard> checkSingleInstance(bool& alreadyRunning)
{
    const int handle = vxplatform::openInstanceLock("vxlive.exe", &alreadyRunning);
    // A negative handle means failure, so there is nothing to own.
    if (handle < 0)
        return nullptr;
    return std::make_unique<InstanceGuard>(handle);
}

bool confirmSecondInstance()
{
    return MsgBoxDialog::showMsgBox(nullptr, QStringLiteral("VX直播助手已经在运行,是否强制运行?"),
                                    QString()) == 1;
}
