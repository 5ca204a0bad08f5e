// Co-host sessions between two demo hosts: pk-info answers from them, and the accept and finish
// events go to both hosts' room-message connections.
#include "DevPlatform.h"

#include <QJsonDocument>

namespace devplatform {

// Accepts a host by exact identity or exact user id and returns its position in demoAccounts().
// That index is what a Cohost stores, and -1 means no account matched.
int DevPlatform::findAccount(const QString& host) const
{
    const auto& accounts = demoAccounts();
    for (int i = 0; i < int(accounts.size()); ++i) {
        if (accounts[size_t(i)].identity == host || accounts[size_t(i)].userId == host)
            return i;
    }
    return -1;
}

// Matches either seat of a session, so the invited host counts as busy just like the one that
// launched it. The result is a position in m_cohosts and is outdated once an entry is erased.
int DevPlatform::cohostOf(int account) const
{
    for (size_t i = 0; i < m_cohosts.size(); ++i) {
        if (m_cohosts[i].launch == account || m_cohosts[i].pk == account)
            return int(i);
    }
    return -1;
}

// Works only from the session it is given and never looks in m_cohosts, so stopCohost can call it
// after the entry is gone. Both hosts get the same content, each in its own room, and the result
// sums what sendToProgram returned.
int DevPlatform::pushCohostEvent(const Cohost& c, const char* busiCode)
{
    const auto& accounts = demoAccounts();
    const QJsonObject context{
        {QStringLiteral("busiCode"), QString::fromLatin1(busiCode)},
        {QStringLiteral("launchPkUserInfo"),
         QJsonObject{{QStringLiteral("userId"), accounts[size_t(c.launch)].userId}}},
        {QStringLiteral("pkUserInfo"),
         QJsonObject{{QStringLiteral("userId"), accounts[size_t(c.pk)].userId}}}};
    const std::string content =
        QJsonDocument(QJsonObject{{QStringLiteral("eventCode"), QStringLiteral("PKV2")},
                                  {QStringLiteral("context"), context}})
            .toJson(QJsonDocument::Compact)
            .toStdString();
    int sent = 0;
    for (int account : {c.launch, c.pk}) {
        const std::string programId = accounts[size_t(account)].programId.toStdString();
        sent += m_room->sendToProgram(
            programId, vxpeers::RoomServer::event("room_" + programId, "pk", content));
    }
    return sent;
}

bool DevPlatform::startCohost(const QString& hostA, const QString& hostB, QString* message)
{
    const int a = findAccount(hostA);
    const int b = findAccount(hostB);
    // The a == b test compares indexes, so it also catches one host named once by identity and
    // once by user id.
    if (a < 0 || b < 0 || a == b) {
        *message = QStringLiteral("two different demo hosts are needed (identity or user id)");
        return false;
    }
    // Keeps an account in at most one session, which lets cohostOf stop at the first match.
    if (cohostOf(a) >= 0 || cohostOf(b) >= 0) {
        *message = QStringLiteral("a host is already co-hosting; stop that session first");
        return false;
    }
    m_cohosts.push_back({a, b});
    const int sent = pushCohostEvent(m_cohosts.back(), "PK_ACCEPT_REQUEST");
    const auto& accounts = demoAccounts();
    *message = QStringLiteral("co-host %1-%2 started, accept event sent to %3 room connection(s)")
                   .arg(accounts[size_t(a)].userId, accounts[size_t(b)].userId)
                   .arg(sent);
    return true;
}

bool DevPlatform::stopCohost(const QString& host, QString* message)
{
    const int a = findAccount(host);
    const int index = a < 0 ? -1 : cohostOf(a);
    if (index < 0) {
        *message = QStringLiteral("that host is not co-hosting");
        return false;
    }
    // Copied, because the erase on the next line would leave a reference dangling while the finish
    // event still needs both accounts.
    const Cohost c = m_cohosts[size_t(index)];
    m_cohosts.erase(m_cohosts.begin() + index);
    const int sent = pushCohostEvent(c, "PK_TIE_FINISH");
    *message =
        QStringLiteral("co-host ended, finish event sent to %1 room connection(s)").arg(sent);
    return true;
}

} // namespace devplatform
