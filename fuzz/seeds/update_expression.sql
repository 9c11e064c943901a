UPDATE t SET n = n + 1, m = (2) WHERE _key = 'a'
