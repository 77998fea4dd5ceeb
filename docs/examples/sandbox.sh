# The sandbox serves the services on loopback ports and writes the endpoints file and the CA
# bundle a client needs into its folder. --port 0 takes free ports instead of the fixed ones.
dir=$(mktemp -d)
kyaccount-sandbox --port 0 --dir "$dir/sandbox" >"$dir/sandbox.log" &
sandbox=$!
while [ ! -f "$dir/sandbox/endpoints.json" ]; do sleep 0.1; done

export KYACCOUNT_ENDPOINTS=$dir/sandbox/endpoints.json
export KYACCOUNT_SIGN_KEY=demo-sign-key KYACCOUNT_PASSWORD=demo-password
kyaccount --config "$dir/config" login demo userinfo 2 9 logout

kill "$sandbox"; wait "$sandbox"
rm -rf "$dir"
