// The rtc-probe interface on pion/webrtc, an independent WebRTC implementation in Go, so
// the stack can be tested and measured against it: same options, frames and report.
// Signaling frames travel on standard input and output; the report is the last line on
// standard error.
package main

import (
	"bufio"
	"bytes"
	"encoding/json"
	"flag"
	"fmt"
	"math"
	"net"
	"os"
	"strconv"
	"strings"
	"sync"
	"sync/atomic"
	"time"

	"github.com/pion/datachannel"
	"github.com/pion/ice/v2"
	"github.com/pion/logging"
	"github.com/pion/webrtc/v3"
)

var start = time.Now()

const (
	label = "quillop.p2p-http.v1"
	// Bytes the offerer lets travel unechoed, and how much it queues in the channel.
	window     = 8 << 20
	queueLimit = 1 << 20
	// The pattern repeats with a prime period, so no message boundary lines up with it.
	period = 65521
	// pion's SCTP sends messages of at most 64 KiB, the limit its descriptions imply by
	// announcing none; the echo goes back in pieces of that size.
	sendLimit = 65536
	// Channels are detached and read into a buffer of this size, so a message of any size a
	// peer may send arrives whole (pion's own reader takes at most 65535 bytes).
	readBuffer = 1 << 20
)

type options struct {
	offer       bool
	iceServers  []string
	username    string
	credential  string
	relayOnly   bool
	bytes       uint64
	messageSize uint64
	timeout     time.Duration
	hold        time.Duration
}

type listFlag struct{ values *[]string }

func (l listFlag) String() string {
	if l.values == nil {
		return ""
	}
	return strings.Join(*l.values, ",")
}
func (l listFlag) Set(v string) error { *l.values = append(*l.values, v); return nil }

func parseOptions() (options, error) {
	var o options
	fs := flag.NewFlagSet("pion_peer", flag.ContinueOnError)
	fs.SetOutput(bytes.NewBuffer(nil))
	role := fs.String("role", "", "offer or answer")
	fs.Var(listFlag{&o.iceServers}, "ice-server", "STUN or TURN URL (repeatable)")
	fs.StringVar(&o.username, "username", "", "TURN username")
	fs.StringVar(&o.credential, "credential", "", "TURN credential")
	fs.BoolVar(&o.relayOnly, "relay-only", false, "relay candidates only")
	fs.Uint64Var(&o.bytes, "bytes", 0, "bytes the offerer sends")
	fs.Uint64Var(&o.messageSize, "message-size", sendLimit, "largest message")
	timeoutMs := fs.Uint64("timeout-ms", 30000, "overall deadline")
	holdMs := fs.Uint64("hold-ms", 0, "wait after open before sending")
	if err := fs.Parse(os.Args[1:]); err != nil {
		return o, err
	}
	if fs.NArg() > 0 {
		return o, fmt.Errorf("unexpected argument %s", fs.Arg(0))
	}
	if *role != "offer" && *role != "answer" {
		return o, fmt.Errorf("--role must be offer or answer")
	}
	if o.messageSize == 0 {
		return o, fmt.Errorf("--message-size must be positive")
	}
	o.offer = *role == "offer"
	o.timeout = time.Duration(*timeoutMs) * time.Millisecond
	o.hold = time.Duration(*holdMs) * time.Millisecond
	return o, nil
}

// Work for the main goroutine, posted from pion's callbacks and the input reader; never
// blocks the poster.
type queue struct {
	mu    sync.Mutex
	items []func()
	wake  chan struct{}
}

func (q *queue) post(fn func()) {
	q.mu.Lock()
	q.items = append(q.items, fn)
	q.mu.Unlock()
	select {
	case q.wake <- struct{}{}:
	default:
	}
}

func (q *queue) next(deadline time.Time) (func(), bool) {
	for {
		q.mu.Lock()
		if len(q.items) > 0 {
			fn := q.items[0]
			q.items = q.items[1:]
			q.mu.Unlock()
			return fn, true
		}
		q.mu.Unlock()
		left := time.Until(deadline)
		if left <= 0 {
			return nil, false
		}
		select {
		case <-q.wake:
		case <-time.After(left):
		}
	}
}

type candidateInit struct {
	Candidate     string  `json:"candidate"`
	SDPMid        *string `json:"sdpMid,omitempty"`
	SDPMLineIndex *uint16 `json:"sdpMLineIndex,omitempty"`
}

type frame struct {
	Type      string         `json:"type"`
	SDP       string         `json:"sdp,omitempty"`
	Candidate *candidateInit `json:"candidate,omitempty"`
}

type probe struct {
	o       options
	q       queue
	pc      *webrtc.PeerConnection
	channel *webrtc.DataChannel
	pattern []byte

	done, remoteSet, sent, opened bool
	errText                       string
	early                         []candidateInit
	queued                        []webrtc.ICECandidateInit
	offerAt, openAt, lastEcho     time.Time
	firstSend                     time.Time
	sentBytes, echoedBytes        uint64
	answerEchoed                  uint64 // atomic
}

func newProbe(o options) *probe {
	p := &probe{o: o, q: queue{wake: make(chan struct{}, 1)}}
	p.pattern = make([]byte, period+o.messageSize)
	for i := range p.pattern {
		p.pattern[i] = byte(((i%period)*131 + 7) & 0xff)
	}
	return p
}

func (p *probe) write(f frame) {
	line, _ := json.Marshal(f)
	os.Stdout.Write(append(line, '\n'))
}

func (p *probe) stop(err string) {
	if p.done {
		return
	}
	p.errText = err
	p.done = true
}

func (p *probe) run() (map[string]interface{}, string) {
	config := webrtc.Configuration{}
	for _, url := range p.o.iceServers {
		s := webrtc.ICEServer{URLs: []string{url}}
		if strings.HasPrefix(url, "turn") {
			s.Username = p.o.username
			s.Credential = p.o.credential
		}
		config.ICEServers = append(config.ICEServers, s)
	}
	if p.o.relayOnly {
		config.ICETransportPolicy = webrtc.ICETransportPolicyRelay
	}
	var se webrtc.SettingEngine
	// Standard output carries signaling only; pion's log (PION_LOG_*) goes with the report.
	logs := logging.NewDefaultLoggerFactory()
	logs.Writer = os.Stderr
	se.LoggerFactory = logs
	// Host candidates carry addresses, as the other probes' do.
	se.SetICEMulticastDNSMode(ice.MulticastDNSModeDisabled)
	se.DetachDataChannels()
	pc, err := webrtc.NewAPI(webrtc.WithSettingEngine(se)).NewPeerConnection(config)
	if err != nil {
		return nil, "peer connection: " + err.Error()
	}
	p.pc = pc
	pc.OnICECandidate(func(c *webrtc.ICECandidate) {
		if c == nil {
			return
		}
		init := c.ToJSON()
		p.q.post(func() {
			ci := candidateInit{Candidate: init.Candidate, SDPMid: init.SDPMid,
				SDPMLineIndex: init.SDPMLineIndex}
			if p.sent {
				p.write(frame{Type: "candidate", Candidate: &ci})
			} else {
				p.early = append(p.early, ci)
			}
		})
	})
	pc.OnConnectionStateChange(func(s webrtc.PeerConnectionState) {
		p.q.post(func() { p.stateChanged(s) })
	})
	pc.OnDataChannel(p.remoteChannel)
	// Reports what only the association sees, such as a remote that aborts it while a
	// channel it opened waits for the acknowledgement.
	pc.SCTP().OnError(func(err error) {
		p.q.post(func() { p.stop("sctp: " + err.Error()) })
	})
	p.startReader()

	if p.o.offer {
		ch, err := pc.CreateDataChannel(label, nil)
		if err != nil {
			return nil, "data channel: " + err.Error()
		}
		p.watchOfferChannel(ch)
		offer, err := pc.CreateOffer(nil)
		if err == nil {
			err = pc.SetLocalDescription(offer)
		}
		if err != nil {
			return nil, "offer: " + err.Error()
		}
		p.write(frame{Type: "offer", SDP: offer.SDP})
		p.offerAt = time.Now()
		p.descriptionSent()
	}

	deadline := start.Add(p.o.timeout)
	for !p.done {
		fn, ok := p.q.next(deadline)
		if !ok {
			p.stop("timed out")
			break
		}
		fn()
	}
	pair := p.selectedPair()
	pc.Close()
	if p.errText != "" {
		return nil, p.errText
	}
	report := map[string]interface{}{}
	report["connected_ms"] = ms(start, p.openAt)
	report["offer_to_open_ms"] = ms(p.offerAt, p.openAt)
	if p.o.offer {
		if p.o.bytes == 0 {
			report["transfer_ms"] = 0.0
		} else {
			report["transfer_ms"] = ms(p.firstSend, p.lastEcho)
		}
		report["bytes"] = p.o.bytes
	} else {
		report["bytes"] = atomic.LoadUint64(&p.answerEchoed)
	}
	for k, v := range pair {
		report[k] = v
	}
	return report, ""
}

func (p *probe) descriptionSent() {
	p.sent = true
	for i := range p.early {
		p.write(frame{Type: "candidate", Candidate: &p.early[i]})
	}
	p.early = nil
}

// ---- signaling ----------------------------------------------------------------------

func (p *probe) startReader() {
	go func() {
		in := bufio.NewReaderSize(os.Stdin, 1<<16)
		for {
			line, err := in.ReadString('\n')
			if strings.TrimSpace(line) != "" {
				l := line
				p.q.post(func() { p.onLine(l) })
			}
			if err != nil {
				break
			}
		}
		p.q.post(func() {
			if !p.remoteSet {
				p.stop("signaling input closed before the negotiation")
			}
		})
	}()
}

func (p *probe) onLine(line string) {
	var f frame
	if err := json.Unmarshal([]byte(line), &f); err != nil {
		p.stop("invalid signaling frame: " + err.Error())
		return
	}
	switch {
	case f.Type == "offer" && !p.o.offer && !p.remoteSet:
		p.offerAt = time.Now()
		if err := p.pc.SetRemoteDescription(webrtc.SessionDescription{
			Type: webrtc.SDPTypeOffer, SDP: f.SDP}); err != nil {
			p.stop("offer rejected: " + err.Error())
			return
		}
		p.remoteApplied()
		answer, err := p.pc.CreateAnswer(nil)
		if err == nil {
			err = p.pc.SetLocalDescription(answer)
		}
		if err != nil {
			p.stop("answer: " + err.Error())
			return
		}
		p.write(frame{Type: "answer", SDP: answer.SDP})
		p.descriptionSent()
	case f.Type == "answer" && p.o.offer && !p.remoteSet:
		if err := p.pc.SetRemoteDescription(webrtc.SessionDescription{
			Type: webrtc.SDPTypeAnswer, SDP: f.SDP}); err != nil {
			p.stop("answer rejected: " + err.Error())
			return
		}
		p.remoteApplied()
	case f.Type == "candidate" && f.Candidate != nil:
		c := webrtc.ICECandidateInit{Candidate: f.Candidate.Candidate, SDPMid: f.Candidate.SDPMid,
			SDPMLineIndex: f.Candidate.SDPMLineIndex}
		if c.SDPMid == nil && c.SDPMLineIndex == nil {
			zero := uint16(0)
			c.SDPMLineIndex = &zero
		}
		if !p.remoteSet {
			p.queued = append(p.queued, c)
		} else if err := p.pc.AddICECandidate(c); err != nil {
			p.stop("remote candidate: " + err.Error())
		}
	}
}

func (p *probe) remoteApplied() {
	p.remoteSet = true
	for _, c := range p.queued {
		if err := p.pc.AddICECandidate(c); err != nil {
			p.stop("remote candidate: " + err.Error())
			return
		}
	}
	p.queued = nil
}

func (p *probe) stateChanged(s webrtc.PeerConnectionState) {
	switch s {
	case webrtc.PeerConnectionStateFailed:
		if p.opened {
			p.stop("connection failed after the channel opened")
		} else {
			p.stop("connection failed")
		}
	case webrtc.PeerConnectionStateClosed:
		if !p.o.offer && p.opened {
			p.done = true
		}
	}
}

// ---- the offerer's channel ------------------------------------------------------------

func (p *probe) watchOfferChannel(ch *webrtc.DataChannel) {
	p.channel = ch
	ch.SetBufferedAmountLowThreshold(queueLimit / 4)
	ch.OnBufferedAmountLow(func() { p.q.post(p.pump) })
	closed := func() {
		p.q.post(func() {
			if !p.done {
				p.stop("channel closed before the transfer completed")
			}
		})
	}
	ch.OnOpen(func() {
		rw, err := ch.Detach()
		if err != nil {
			p.q.post(func() { p.stop("detach: " + err.Error()) })
			return
		}
		p.q.post(p.offerOpened)
		go readMessages(rw, func(d []byte, _ bool) {
			p.q.post(func() { p.echoed(d) })
		}, closed)
	})
	ch.OnClose(closed)
}

// Reads whole messages until the channel ends, each into a buffer of its own.
func readMessages(rw datachannel.ReadWriteCloser, message func([]byte, bool), end func()) {
	buf := make([]byte, readBuffer)
	for {
		n, isString, err := rw.ReadDataChannel(buf)
		if err != nil {
			end()
			return
		}
		message(append([]byte(nil), buf[:n]...), isString)
	}
}

func (p *probe) offerOpened() {
	if p.opened {
		return
	}
	p.opened = true
	p.openAt = time.Now()
	if p.o.hold > 0 {
		time.AfterFunc(p.o.hold, func() { p.q.post(p.beginTransfer) })
		return
	}
	p.beginTransfer()
}

func (p *probe) beginTransfer() {
	if p.o.bytes == 0 {
		p.done = true
		return
	}
	p.firstSend = time.Now()
	p.pump()
}

func (p *probe) pump() {
	if p.done || p.firstSend.IsZero() {
		return
	}
	for p.sentBytes < p.o.bytes && p.sentBytes-p.echoedBytes < window &&
		p.channel.BufferedAmount() < queueLimit {
		n := p.o.bytes - p.sentBytes
		if n > p.o.messageSize {
			n = p.o.messageSize
		}
		off := p.sentBytes % period
		if err := p.channel.Send(p.pattern[off : off+n]); err != nil {
			p.stop("send: " + err.Error())
			return
		}
		p.sentBytes += n
	}
}

func (p *probe) echoed(d []byte) {
	if p.done {
		return
	}
	off := p.echoedBytes % period
	if p.echoedBytes+uint64(len(d)) > p.sentBytes || !bytes.Equal(d, p.pattern[off:off+uint64(len(d))]) {
		p.stop("echo corrupted")
		return
	}
	p.echoedBytes += uint64(len(d))
	if p.echoedBytes == p.o.bytes {
		p.lastEcho = time.Now()
		p.done = true
		return
	}
	p.pump()
}

// ---- the answerer's channel -------------------------------------------------------------

func (p *probe) remoteChannel(ch *webrtc.DataChannel) {
	closed := func() {
		p.q.post(func() {
			if p.opened {
				p.done = true
			}
		})
	}
	ch.OnOpen(func() {
		rw, err := ch.Detach()
		if err != nil {
			p.q.post(func() { p.stop("detach: " + err.Error()) })
			return
		}
		p.q.post(func() {
			if p.opened {
				return
			}
			p.opened = true
			p.openAt = time.Now()
			p.channel = ch
		})
		go readMessages(rw, func(d []byte, isString bool) {
			if err := echo(rw, d, isString); err != nil {
				p.q.post(func() { p.stop("echo: " + err.Error()) })
				return
			}
			atomic.AddUint64(&p.answerEchoed, uint64(len(d)))
		}, closed)
	})
	ch.OnClose(closed)
}

// Sends a message back, in pieces pion can send when it is larger; the offerer checks
// the bytes, not the boundaries.
func echo(rw datachannel.ReadWriteCloser, d []byte, isString bool) error {
	if len(d) <= sendLimit {
		_, err := rw.WriteDataChannel(d, isString)
		return err
	}
	for at := 0; at < len(d); at += sendLimit {
		end := at + sendLimit
		if end > len(d) {
			end = len(d)
		}
		if _, err := rw.WriteDataChannel(d[at:end], isString); err != nil {
			return err
		}
	}
	return nil
}

// ---- outcome ----------------------------------------------------------------------------

// The selected pair's candidate types, addresses ("ip:port") and local transport; for a
// relayed local candidate also the transport to the TURN server, from the candidate's
// statistics.
func (p *probe) selectedPair() map[string]string {
	out := map[string]string{"local_candidate_type": "", "remote_candidate_type": "", "protocol": "",
		"local_address": "", "remote_address": ""}
	sctp := p.pc.SCTP()
	if sctp == nil {
		return out
	}
	pair, err := sctp.Transport().ICETransport().GetSelectedCandidatePair()
	if err != nil || pair == nil {
		return out
	}
	out["local_candidate_type"] = pair.Local.Typ.String()
	out["remote_candidate_type"] = pair.Remote.Typ.String()
	out["protocol"] = pair.Local.Protocol.String()
	out["local_address"] = net.JoinHostPort(pair.Local.Address, strconv.Itoa(int(pair.Local.Port)))
	out["remote_address"] = net.JoinHostPort(pair.Remote.Address, strconv.Itoa(int(pair.Remote.Port)))
	if pair.Local.Typ == webrtc.ICECandidateTypeRelay {
		for _, s := range p.pc.GetStats() {
			c, ok := s.(webrtc.ICECandidateStats)
			if ok && c.Type == webrtc.StatsTypeLocalCandidate && c.IP == pair.Local.Address &&
				int(c.Port) == int(pair.Local.Port) && c.RelayProtocol != "" {
				out["relay_protocol"] = c.RelayProtocol
			}
		}
	}
	return out
}

func ms(a, b time.Time) float64 {
	d := float64(b.Sub(a)) / float64(time.Millisecond)
	if d < 0 || a.IsZero() || b.IsZero() {
		d = 0
	}
	return math.Round(d*1000) / 1000
}

// The report's keys keep the documented order.
func writeReport(r map[string]interface{}) {
	var b strings.Builder
	b.WriteString(`{"report":{`)
	first := true
	for _, k := range []string{"connected_ms", "offer_to_open_ms", "transfer_ms", "bytes",
		"local_candidate_type", "remote_candidate_type", "protocol", "relay_protocol",
		"local_address", "remote_address"} {
		v, ok := r[k]
		if !ok {
			continue
		}
		if !first {
			b.WriteByte(',')
		}
		first = false
		key, _ := json.Marshal(k)
		val, _ := json.Marshal(v)
		b.Write(key)
		b.WriteByte(':')
		b.Write(val)
	}
	b.WriteString("}}\n")
	os.Stderr.WriteString(b.String())
}

func fail(err string) {
	line, _ := json.Marshal(map[string]string{"error": err})
	os.Stderr.Write(append(line, '\n'))
	os.Exit(1)
}

func main() {
	o, err := parseOptions()
	if err != nil {
		fail(err.Error())
	}
	report, errText := newProbe(o).run()
	if errText != "" {
		fail(errText)
	}
	writeReport(report)
	// The input reader may still be blocked on a read: leave at once.
	os.Exit(0)
}
