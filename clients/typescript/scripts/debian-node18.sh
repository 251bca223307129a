#!/bin/sh
# Unpacks Debian 12's Node.js 18 (its .debs, fetched with apt-get download from the machine's own Debian mirror)
# into DIR without installing it, and writes DIR/node, which runs it. The CommonJS host test then runs on it too:
#   clients/typescript/scripts/debian-node18.sh build/node18 && TREEMON_EXTRA_NODES=$PWD/build/node18/node npm test
# That Node.js loads a few of its builtins from /usr/share/nodejs, where Debian's packages put them, so DIR/node runs
# it in a private mount namespace in which that folder is the unpacked one; this needs root (or unshare's rights).
set -eu
dir=$(realpath -m "${1:?usage: debian-node18.sh DIR}")
mkdir -p "$dir/debs"
version=$(apt-cache madison nodejs | awk '$3 ~ /^18\./ { print $3; exit }')
if [ -z "$version" ]; then
  echo "debian-node18.sh: no Node.js 18 in this machine's apt sources (apt-get update first?)" >&2
  exit 1
fi
(cd "$dir/debs" && apt-get download -q "nodejs=$version" "libnode108=$version" node-acorn node-cjs-module-lexer \
  node-undici >/dev/null 2>&1)
for deb in "$dir"/debs/*.deb; do dpkg-deb -x "$deb" "$dir/root"; done
cat >"$dir/node" <<WRAPPER
#!/bin/sh
exec unshare --mount sh -c 'mount --bind "$dir/root/usr/share/nodejs" /usr/share/nodejs &&
  LD_LIBRARY_PATH="$dir/root/usr/lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || echo x86_64-linux-gnu)" exec "$dir/root/usr/bin/node" "\$@"' sh "\$@"
WRAPPER
chmod +x "$dir/node"
"$dir/node" --version
