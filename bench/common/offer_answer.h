// The offer and answer between two peer connections of one process, as the loopback benches use.
#pragma once

namespace kovra::bench {

/// `a` offers, `b` answers, each side sets both descriptions; `negotiated` turns true once `a`
/// holds the answer. The callbacks run as the caller's event pump delivers them.
template <class Peer> void offerAndAnswer(Peer& a, Peer& b, bool& negotiated)
{
    a->createOffer({}, [&](auto offer, auto) {
        a->setLocalDescription(*offer, [&, offer](auto) {
            b->setRemoteDescription(*offer, [&](auto) {
                b->createAnswer({}, [&](auto answer, auto) {
                    b->setLocalDescription(*answer, [&, answer](auto) {
                        a->setRemoteDescription(*answer, [&](auto) { negotiated = true; });
                    });
                });
            });
        });
    });
}

} // namespace kovra::bench
