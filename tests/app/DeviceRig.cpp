/*
 * Helpers for the device tests. AnswerCodeRequest fills in and confirms the master-code request
 * dialog. ScriptedPelna::Handle looks at the first byte of each request, counts the kinds it
 * scripts, and then either gives its own reply, gives none, or passes the request on to
 * PelnaModel::Handle.
 */
#include "DeviceRig.h"

#include "app/dialogs/uMasterCodeRequestForm.h"

// Fails with the dialog's class name if `dialog` is not the request form.
void AnswerCodeRequest(QWidget* dialog, const QString& code) {
    auto* request = qobject_cast<TfrmMasterCodeRequestForm*>(dialog);
    ASSERT_NE(request, nullptr) << dialog->metaObject()->className();
    // The field is cleared first, so the typed code replaces any text already there.
    request->ebxMasterCode->clear();
    QTest::keyClicks(request->ebxMasterCode, code);
    // A click on a disabled OK would do nothing, so a disabled button fails here instead of later.
    ASSERT_TRUE(request->btOK->isEnabled());
    request->btOK->click();
}

std::optional<qorsim::Bytes> ScriptedPelna::Handle(const qorsim::Bytes& request) {
    if (!request.empty()) {
        switch (request[0]) {
            case 5:
                // Counting happens only while a limit is set, that is, not -1. With OpensAllowed =
                // 1, the first opening makes FOpens 1 and goes through. The second makes FOpens 2,
                // which is more than 1, so it gets {5, 0}.
                if (OpensAllowed >= 0 && ++FOpens > OpensAllowed) return qorsim::Bytes{5, 0};
                break;
            case 6:
                // std::nullopt means no reply is sent at all.
                if (ReadsAnswered >= 0 && ++FReads > ReadsAnswered) return std::nullopt;
                break;
            case 7:
                if (request.size() >= 4)
                    WriteAddresses.push_back(static_cast<std::uint16_t>(request[2] | (request[3] << 8)));
                if (WritesAnswered >= 0 && ++FWrites > WritesAnswered) return std::nullopt;
                break;
            case 11:
                if (ClosesAnswered >= 0 && ++FCloses > ClosesAnswered) return std::nullopt;
                break;
            default: break;
        }
    }
    // Requests that are not scripted, and scripted ones still within their limit, get the normal
    // panel reply.
    return PelnaModel::Handle(request);
}
