#!/bin/sh
# Two hosts behind two NATs and a relay between them, in network namespaces:
#
#   client 198.51.100.2 -- router A (masquerade) 203.0.113.10 --+
#                                                                +-- relay 203.0.113.2 (coturn)
#   peer   192.0.2.2    -- router B (masquerade) 203.0.113.20 --+
#
# The relay host forwards between the routers unless the direct path is blocked.
#   two_nat.sh up NAME          make the namespaces NAME-cli NAME-ra NAME-srv NAME-rb NAME-peer
#   two_nat.sh down NAME        remove them
#   two_nat.sh block NAME on|off   drop (on) or pass (off) client-peer traffic through the relay host
#   two_nat.sh link NAME down|up [LINK]   a link of the client: c0 (the default) or sig0
#   two_nat.sh silence NAME PORT SECONDS   drop the relay's UDP port both ways for SECONDS
#   two_nat.sh dark NAME PORT on|off       the same drop, held until turned off
#   two_nat.sh exec NAME HOST CMD...       run CMD in HOST (cli, ra, srv, rb, peer)
#   two_nat.sh signalling NAME   a direct link client 10.99.0.1 -- peer 10.99.0.2 standing in
#                                for a SIP server both reach; media still cross the NATs
# NAME should carry the caller's PID (kst1234) so that concurrent tests never meet.
# Documentation ranges only; everything lives inside the namespaces.
set -eu
cmd=$1
name=$2
shift 2
ns() { echo "$name-$1"; }
in_ns() { h=$1; shift; ip netns exec "$(ns "$h")" "$@"; }

veth() {  # veth HOST_A IF_A HOST_B IF_B
  ip link add "$2x$$" type veth peer name "$4y$$"
  ip link set "$2x$$" netns "$(ns "$1")"
  ip link set "$4y$$" netns "$(ns "$3")"
  ip -n "$(ns "$1")" link set "$2x$$" name "$2"
  ip -n "$(ns "$3")" link set "$4y$$" name "$4"
  ip -n "$(ns "$1")" link set "$2" up
  ip -n "$(ns "$3")" link set "$4" up
}

up() {
  for h in cli ra srv rb peer; do
    ip netns add "$(ns $h)"
    ip -n "$(ns $h)" link set lo up
  done
  veth cli c0 ra ra-c
  veth ra ra-s srv s-ra
  veth rb rb-s srv s-rb
  veth peer p0 rb rb-p

  ip -n "$(ns cli)" addr add 198.51.100.2/24 dev c0
  ip -n "$(ns cli)" route add default via 198.51.100.1
  ip -n "$(ns peer)" addr add 192.0.2.2/24 dev p0
  ip -n "$(ns peer)" route add default via 192.0.2.1

  # The relay host owns 203.0.113.2 on both links and reaches each router over its own link.
  ip -n "$(ns srv)" addr add 203.0.113.2/32 dev s-ra
  ip -n "$(ns srv)" addr add 203.0.113.2/32 dev s-rb
  ip -n "$(ns srv)" route add 203.0.113.10/32 dev s-ra
  ip -n "$(ns srv)" route add 203.0.113.20/32 dev s-rb
  in_ns srv sysctl -qw net.ipv4.ip_forward=1
  # Like a host on the internet, the relay host sends what it has no route for towards a
  # gateway that never answers: private addresses are lost silently, not refused at once.
  ip -n "$(ns srv)" route add default via 203.0.113.99 dev s-ra onlink

  for r in ra:203.0.113.10:ra-s:ra-c:198.51.100.1/24 rb:203.0.113.20:rb-s:rb-p:192.0.2.1/24; do
    IFS=: read -r h pub wan lan lanaddr <<EOT
$r
EOT
    ip -n "$(ns "$h")" addr add "$pub/32" dev "$wan"
    ip -n "$(ns "$h")" addr add "$lanaddr" dev "$lan"
    ip -n "$(ns "$h")" route add 203.0.113.2/32 dev "$wan"
    ip -n "$(ns "$h")" route add default via 203.0.113.2 dev "$wan" onlink
    in_ns "$h" sysctl -qw net.ipv4.ip_forward=1
    in_ns "$h" nft -f - <<EOT
table ip nat {
  chain postrouting { type nat hook postrouting priority 100; oifname "$wan" masquerade; }
}
EOT
  done
  in_ns srv nft -f - <<EOT
table inet kst {
  chain forward { type filter hook forward priority 0; policy accept; }
  chain input { type filter hook input priority 0; policy accept; }
  chain output { type filter hook output priority 0; policy accept; }
}
EOT
}

down() {
  for h in cli ra srv rb peer; do ip netns del "$(ns $h)" 2>/dev/null || true; done
}

block() {
  in_ns srv nft flush chain inet kst forward
  if [ "$1" = on ]; then
    in_ns srv nft add rule inet kst forward iifname "s-ra" oifname "s-rb" drop
    in_ns srv nft add rule inet kst forward iifname "s-rb" oifname "s-ra" drop
  fi
}

dark() {  # PORT on|off: drop the relay's UDP port both ways, or pass it again
  if [ "$2" = on ]; then
    in_ns srv nft add rule inet kst input udp dport "$1" drop comment "\"silence-$1\""
    in_ns srv nft add rule inet kst output udp sport "$1" drop comment "\"silence-$1\""
    return
  fi
  for chain in input output; do
    for h in $(in_ns srv nft -a list chain inet kst $chain | sed -n "s/.*silence-$1.*# handle \([0-9]*\)/\1/p"); do
      in_ns srv nft delete rule inet kst $chain handle "$h"
    done
  done
}

silence() {  # PORT SECONDS: the relay's port is dark, then comes back
  dark "$1" on
  sleep "$2"
  dark "$1" off
}

case "$cmd" in
  up) down; up ;;
  down) down ;;
  block) block "$1" ;;
  link)  # c0 coming back gets its default route back
    dev=${2:-c0}
    case "$dev" in c0|sig0) ;; *) echo "two_nat.sh: no client link $dev" >&2; exit 2 ;; esac
    ip -n "$(ns cli)" link set "$dev" "$1"
    if [ "$1" = up ] && [ "$dev" = c0 ]; then ip -n "$(ns cli)" route replace default via 198.51.100.1; fi
    ;;
  silence) silence "$1" "$2" ;;
  dark) dark "$1" "$2" ;;
  exec) h=$1; shift; in_ns "$h" "$@" ;;
  signalling)
    ip link add sigx$$ netns "$(ns cli)" type veth peer name sigy$$ netns "$(ns peer)"
    ip -n "$(ns cli)" link set sigx$$ name sig0
    ip -n "$(ns peer)" link set sigy$$ name sig0
    ip -n "$(ns cli)" addr add 10.99.0.1/30 dev sig0
    ip -n "$(ns peer)" addr add 10.99.0.2/30 dev sig0
    ip -n "$(ns cli)" link set sig0 up
    ip -n "$(ns peer)" link set sig0 up
    ;;
  *) echo "two_nat.sh: unknown command $cmd" >&2; exit 2 ;;
esac
