#pragma once
// How the service's and the bucket's answers to a download's requests become errors: a
// refusal with its sentence, or a StoreException where another try may help.

#include "errors.h"
#include "http_get.h"
#include "receive_error.h"

#include <QString>

namespace kavro {

// Part n (from 1) did not open or had the wrong length.
ReceiveError damagedPart(qint64 n);
// A limited link with no download left; a download whose grant ran out.
ReceiveError downloadsUsed();
ReceiveError grantExpired();
// The service's answer for a transfer that cannot be downloaded, as a sentence.
ReceiveError refusalOf(const GetResponse& r);
// Turns the service's answer to the request for what into a refusal, or a StoreException
// where another try may help, as in the upload's retry; nothing for a 200.
void checkAnswer(const GetResponse& r, const QString& what);
// The connection broke during the request for what; called in its catch block.
StoreException lostDuring(const QString& what);

}  // namespace kavro
