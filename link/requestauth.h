// The token form of the requests (request_auth=token in ztreplication.conf): the
// requests that act for the site go to the server with a token that the account
// checks handed out, so that the server serves them only for this site and not for
// whoever shares its address. On the wire the form only adds two lines before the
// command word; the command word and its lines stay as they are:
//
//   ztauth
//   <token, or "-" before the account checks>
//   <command word and its lines>
//
// The replication account check answers "OK" and a token of the account; the DOVozo
// account check, sent with it, answers "OK" and the site's token, which every later
// request carries. The token lives as long as the program (the server decides how
// long it is valid; every action runs both checks first).
#pragma once

#include "link/channel.h"

#include <QString>

namespace zt::link {

class RequestAuth {
public:
    // The lines the token form puts before `c`'s command word (empty for the
    // requests that stay as they are: the connection check and "createdatabaseid").
    QByteArray prefix(Command c) const;
    // Whether `c` answers "OK" with a token line after it.
    static bool issuesToken(Command c);
    // Keeps the token line that followed the "OK" of an account check.
    void accept(const QString &tokenLine);
    // Forgets the token (an account check failed, or the account changed).
    void forget();
    bool hasToken() const;

private:
    QString token_;
};

}  // namespace zt::link
