# Every step of the component, with the server, port and address of each request, to a file.
KYACCOUNT_TRACE=5:"$PWD/trace.log" kyaccount --config "$PWD/config" login demo logout
grep -E "endpoints|m_strCurServerHost|OnNetError|OnHttpError|nErrorCode" trace.log
