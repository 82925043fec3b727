-- wrk script for bench/compare: every write carries 16 pipelined GETs of the
-- run's URL, and wrk counts each of the 16 answers as one request.
local depth = 16

init = function(args)
    local batch = {}
    for i = 1, depth do
        batch[i] = wrk.format()
    end
    pipelined = table.concat(batch)
end

request = function()
    return pipelined
end
